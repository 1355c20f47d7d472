// A strict JSON reader for the tests: a whole text is one value, or it is refused
// (trailing commas, bare control characters, bad escapes, text after the value).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv::test {

// Parses a JSON text by recursive descent into a tree of TJson values, which a test then walks by
// key and index. ParseJson gives one text to a new reader; Read takes a single value and then
// insists on the end of the text. Value picks a method by the first character, and objects and
// arrays call back into Value for what they hold. All of them move one shared position, at_,
// forward over the text, and a value that fails makes the whole read return nullopt.
struct TJson {
  enum TKind { jNull, jBool, jNumber, jString, jArray, jObject } Kind = jNull;
  bool Bool = false;
  double Number = 0;
  std::string String;
  std::vector<TJson> Array;
  // A repeated key is kept as a further pair; Has and At look from the front, so they find the
  // first one.
  std::vector<std::pair<std::string, TJson>> Object;  // in order

  bool Has(const std::string& key) const {
    for (const auto& [k, v] : Object)
      if (k == key) return true;
    return false;
  }
  // A missing key, or a value that is no object, gives a shared null value, so chained lookups
  // need no checks. A member that is really null looks the same; only Has tells them apart.
  const TJson& At(const std::string& key) const {
    static const TJson none;
    for (const auto& [k, v] : Object)
      if (k == key) return v;
    return none;
  }
};

class TJsonReader {
 public:
  explicit TJsonReader(std::string_view s) : s_(s) {}
  std::optional<TJson> Read() {
    TJson v;
    if (!Value(v)) return std::nullopt;
    Blank();
    if (at_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void Blank() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }
  // Skips white space even when the character is not there, so a false can still have moved at_.
  bool Eat(char c) {
    Blank();
    if (at_ < s_.size() && s_[at_] == c) return ++at_, true;
    return false;
  }
  // Does not look at what follows the word: in "truex" the word matches, and the caller then
  // refuses the "x".
  bool Word(std::string_view w) {
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  bool Value(TJson& v) {
    Blank();
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '{') return ObjectValue(v);
    if (c == '[') return ArrayValue(v);
    if (c == '"') return v.Kind = TJson::jString, StringValue(v.String);
    if (Word("true")) return v.Kind = TJson::jBool, v.Bool = true, true;
    if (Word("false")) return v.Kind = TJson::jBool, true;
    // Kind is left alone: each caller passes a fresh TJson, which starts as jNull.
    if (Word("null")) return true;
    return NumberValue(v);
  }
  bool ObjectValue(TJson& v) {
    v.Kind = TJson::jObject;
    ++at_;
    if (Eat('}')) return true;
    // After a comma the loop demands another member, so {"a":1,} fails when the key check meets
    // the brace.
    do {
      Blank();
      std::string key;
      TJson item;
      // StringValue steps over one character unseen, so the opening quote is checked here first.
      if (at_ >= s_.size() || s_[at_] != '"' || !StringValue(key) || !Eat(':') || !Value(item))
        return false;
      v.Object.emplace_back(std::move(key), std::move(item));
    } while (Eat(','));
    return Eat('}');
  }
  bool ArrayValue(TJson& v) {
    v.Kind = TJson::jArray;
    ++at_;
    if (Eat(']')) return true;
    do {
      TJson item;
      // For [1,] Value meets the bracket, falls through to NumberValue and fails there for want of
      // a digit.
      if (!Value(item)) return false;
      v.Array.push_back(std::move(item));
    } while (Eat(','));
    return Eat(']');
  }
  bool StringValue(std::string& out) {
    ++at_;
    while (at_ < s_.size()) {
      const char c = s_[at_++];
      if (c == '"') return true;
      // Without the cast, a UTF-8 byte from 0x80 up would be negative where char is signed, and be
      // refused as a control character.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= s_.size()) return false;
      const char e = s_[at_++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (at_ + 4 > s_.size()) return false;
          const std::string hex(s_.substr(at_, 4));
          char* end = nullptr;
          const unsigned long cp = std::strtoul(hex.c_str(), &end, 16);
          if (end != hex.c_str() + 4) return false;
          at_ += 4;
          // UTF-8 of the unit (the tests only meet units of the basic plane).
          if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            // U+00B0 for example gives 0xC0 | 2 = C2, then 0x80 | 0x30 = B0.
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool NumberValue(TJson& v) {
    const std::size_t from = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    auto digits = [&] {
      const std::size_t d = at_;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
      return at_ > d;
    };
    // A leading zero stands alone: in "01" only the 0 is taken, and the 1 left over makes the
    // caller refuse the text.
    if (at_ < s_.size() && s_[at_] == '0') ++at_;
    else if (!digits()) return false;
    if (at_ < s_.size() && s_[at_] == '.' && (++at_, !digits())) return false;
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    v.Kind = TJson::jNumber;
    // strtod needs a terminated string, which a piece of a view is not, hence the copy.
    v.Number = std::strtod(std::string(s_.substr(from, at_ - from)).c_str(), nullptr);
    return true;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

inline std::optional<TJson> ParseJson(std::string_view s) { return TJsonReader(s).Read(); }

}  // namespace nuv::test
