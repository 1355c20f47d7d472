# Doxygen input filter for docs/guide.md (see docs/Doxyfile): gives every heading outside
# code fences the id a GitHub-style page gives it ({#lower-case-words-joined-by-dashes}),
# so that the guide's in-page links ([text](#the-model)) resolve in the reference too.
# A heading that already has an id is left alone.
/^ *(```|~~~)/ { fenced = !fenced; print; next }
!fenced && /^#+ / && !/\{#[^}]*\} *$/ {
  text = $0
  sub(/^#+ +/, "", text)
  sub(/ +#* *$/, "", text)
  slug = tolower(text)
  gsub(/[^a-z0-9 _-]/, "", slug)
  gsub(/ /, "-", slug)
  if (slug in seen) {
    seen[slug]++
    slug = slug "-" seen[slug]
  } else {
    seen[slug] = 0
  }
  if (slug != "") {
    print $0 " {#" slug "}"
    next
  }
}
{ print }
