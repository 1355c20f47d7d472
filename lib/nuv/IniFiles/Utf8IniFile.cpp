/*
 * Keeps an ini file in memory as a list of sections, each owning a list of its entries, and writes
 * it back only in UpdateFile. The lists are the data; the key index is a copy that serves
 * ReadString and is rebuilt on the next read after it was invalidated. Index section numbers are
 * positions in the section list, so a change that moves sections must invalidate the index. Text
 * in memory is in the ANSI code page, with conversion from and to UTF-8 at the file's edge.
 */
#include <nuv/IniFiles/Utf8IniFile.h>

#include <memory>
#include <vector>

#include <nuv/Streams/StreamReader.h>
#include <nuv/Streams/StreamWriter.h>
#include <nuv/Utils/CodePageUtils.h>
#include <nuv/platform/rtl/CodePages.h>
#include <nuv/platform/rtl/Files.h>
#include <nuv/platform/rtl/StrUtils.h>

namespace nuv {

namespace {
constexpr std::int32_t kFileBufferSize = 4096;

// Begin-update / end-update around the changes to a caller's list.
class UpdateBracket {
 public:
  explicit UpdateBracket(TStrings& s) : s_(s) { s_.BeginUpdate(); }
  // Runs on early returns and exceptions too, so each BeginUpdate gets its EndUpdate.
  ~UpdateBracket() { s_.EndUpdate(); }
  UpdateBracket(const UpdateBracket&) = delete;
  UpdateBracket& operator=(const UpdateBracket&) = delete;

 private:
  TStrings& s_;
};
}  // namespace

TNuvUtf8IniFile::TNuvUtf8IniFile(const std::string& fileName, bool forceAnsi)
    : TCustomIniFile(fileName), forceAnsi_(forceAnsi) {
  // Both settings must precede LoadValues: AddSection copies the case setting into every entry
  // list, and the lists are freed through the ownership set here.
  sections_.SetCaseSensitive(false);
  sections_.SetOwnsObjects(true);
  LoadValues();
}

THackHashedStringList* TNuvUtf8IniFile::Entries(int sectionIndex) const {
  // The cast holds because AddSection is the one place that adds objects to the section list.
  return static_cast<THackHashedStringList*>(sections_.Objects(sectionIndex));
}

THackHashedStringList* TNuvUtf8IniFile::AddSection(const std::string& name) {
  // The pointer keeps ownership until the list has taken the object, so a throwing AddObject leaks
  // nothing.
  auto entries = std::make_unique<THackHashedStringList>();
  entries->SetCaseSensitive(sections_.CaseSensitive());
  sections_.AddObject(name, entries.get());
  return entries.release();
}

const TIniKeyIndex& TNuvUtf8IniFile::Keys() {
  // Hashes and case comparison depend on the ANSI code page, so a change of it makes the index
  // stale as well.
  if (!keys_.Valid() || keys_.CodePage() != GetACP()) {
    std::vector<const TStrings*> entries;
    entries.reserve(static_cast<std::size_t>(sections_.Count()));
    for (int i = 0; i < sections_.Count(); ++i) entries.push_back(Entries(i));
    keys_.Build(entries);
  }
  return keys_;
}

std::string TNuvUtf8IniFile::ReadString(const std::string& section, const std::string& ident,
                                        const std::string& def) {
  const int i = sections_.IndexOf(section);
  if (i < 0) return def;
  std::string_view entry;
  if (!Keys().Find(i, ident, &entry)) return def;
  // Key "Port" with entry "Port=80" skips 4 + 1 characters and gives "80"; an empty value gives an
  // empty string, not the default.
  return std::string(entry.substr(ident.size() + 1));
}

void TNuvUtf8IniFile::WriteString(const std::string& section, const std::string& ident,
                                  const std::string& value) {
  int i = sections_.IndexOf(section);
  THackHashedStringList* entries = i < 0 ? AddSection(section) : Entries(i);
  if (i < 0) i = sections_.Count() - 1;  // the section just added
  const std::string entry = ident + "=" + value;
  const int j = entries->IndexOfName(ident);
  if (j >= 0)
    entries->SetStrings(j, entry);
  else
    entries->Add(entry);
  // A valid index is kept in step, which saves a rebuild after each write; an invalid one is left
  // for the next ReadString to build.
  if (keys_.Valid()) keys_.Set(i, entry);
}

void TNuvUtf8IniFile::CopySection(const std::string& section, TStrings& strings,
                                  bool keysOnly) const {
  UpdateBracket bracket(strings);
  // Cleared before the look-up, so an unknown section leaves the caller with an empty list.
  strings.Clear();
  const int i = sections_.IndexOf(section);
  if (i < 0) return;
  const THackHashedStringList* entries = Entries(i);
  for (int k = 0; k < entries->Count(); ++k)
    strings.Add(keysOnly ? entries->Names(k) : entries->Strings(k));
}

void TNuvUtf8IniFile::ReadSection(const std::string& section, TStrings& strings) {
  CopySection(section, strings, true);
}

void TNuvUtf8IniFile::ReadSections(TStrings& strings) {
  UpdateBracket bracket(strings);
  strings.Clear();
  for (int i = 0; i < sections_.Count(); ++i) strings.Add(sections_.Strings(i));
}

void TNuvUtf8IniFile::ReadSectionValues(const std::string& section, TStrings& strings) {
  CopySection(section, strings, false);
}

void TNuvUtf8IniFile::EraseSection(const std::string& section) {
  const int i = sections_.IndexOf(section);
  if (i < 0) return;
  // Removes one section, the last of that name; an earlier one with the same name is then the one
  // found.
  sections_.Delete(i);
  keys_.Invalidate();  // later sections moved down
}

void TNuvUtf8IniFile::DeleteKey(const std::string& section, const std::string& ident) {
  const int i = sections_.IndexOf(section);
  if (i < 0) return;
  THackHashedStringList* entries = Entries(i);
  const int j = entries->IndexOfName(ident);
  if (j < 0) return;
  entries->Delete(j);
  keys_.Invalidate();  // an earlier entry of the name may be the one to find now
}

void TNuvUtf8IniFile::UpdateFile() {
  std::vector<std::string> lines;
  for (int i = 0; i < sections_.Count(); ++i) {
    lines.push_back("[" + sections_.Strings(i) + "]");
    const THackHashedStringList* entries = Entries(i);
    for (int k = 0; k < entries->Count(); ++k) lines.push_back(entries->Strings(k));
    // The blank line separates sections in the file; LoadValues skips it.
    lines.emplace_back();
  }
  TNuvStreamWriter writer(FileName(), false, false, CP_ACP, kFileBufferSize);
  if (!forceAnsi_) {
    for (const auto& line : lines) {
      // A single line beyond US-ASCII switches the whole file to UTF-8. This must be settled
      // before anything is written, since the mark comes first.
      if (!IsUsAscii(line)) {
        writer.SetCodePage(CP_UTF8);
        break;
      }
    }
  }
  if (writer.CodePage() == CP_UTF8) writer.WriteBOM();
  for (const auto& line : lines) writer.WriteLine(line, CP_ACP);
  writer.FlushBuffer();  // here, so that a failed write is raised
}

void TNuvUtf8IniFile::LoadValues() {
  keys_.Invalidate();
  if (FileName().empty() || !FileExists(FileName())) {
    sections_.Clear();
    return;
  }
  // All lines are read before the sections are cleared, so a read that throws leaves the old
  // sections in place.
  std::vector<std::string> lines;
  {
    TNuvStreamReader reader(FileName(), true, CP_ACP, kFileBufferSize);
    const bool utf8 = reader.CodePage() == CP_UTF8;
    std::string line;
    while (reader.ReadLine(line)) lines.push_back(utf8 ? Utf8ToAnsiCP(line, CP_ACP) : line);
  }
  sections_.Clear();
  THackHashedStringList* current = nullptr;
  for (const auto& raw : lines) {
    const std::string line = Trim(raw);
    // Comment lines are not kept, so a later UpdateFile writes the file without them.
    if (line.empty() || line[0] == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // A repeated header starts a second section of the same name rather than continuing the
      // first.
      current = AddSection(Trim(std::string_view(line).substr(1, line.size() - 2)));
      continue;
    }
    // Lines ahead of the first section header are dropped.
    if (!current) continue;
    // Splits at the first "=", so "a = 1 = 2" is stored as "a=1 = 2".
    const auto eq = line.find('=');
    if (eq == std::string::npos)
      current->Add(line);
    else
      current->Add(Trim(std::string_view(line).substr(0, eq)) + "=" +
                   Trim(std::string_view(line).substr(eq + 1)));
  }
}

}  // namespace nuv

