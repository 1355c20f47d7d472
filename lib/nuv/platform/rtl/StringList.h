/// @file
/// String lists: the abstract list of strings with an object per item, the list that
/// stores them, and the list with hashed look-ups by whole string and by name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nuv/platform/rtl/Classes.h>
#include <nuv/platform/rtl/Events.h>

namespace nuv {

using TNotifyEvent = TNuvEvent<void(TObject* Sender)>;

/// Items are strings, each with an optional object. A "name=value" item has the name
/// before its first "=" and the value after it; an item without "=" has an empty name.
class TStrings : public TObject {
 public:
  const char* ClassName() const override { return "TStrings"; }

  virtual int Count() const = 0;
  virtual const std::string& Strings(int index) const = 0;
  virtual void SetStrings(int index, const std::string& s) = 0;
  virtual TObject* Objects(int index) const = 0;
  virtual void SetObjects(int index, TObject* obj) = 0;
  virtual void InsertObject(int index, const std::string& s, TObject* obj) = 0;
  virtual void Delete(int index) = 0;
  virtual void Clear() = 0;

  void Insert(int index, const std::string& s) { InsertObject(index, s, nullptr); }
  int Add(const std::string& s) { return AddObject(s, nullptr); }
  virtual int AddObject(const std::string& s, TObject* obj);

  /// First item equal to s (or whose name equals name); -1 when none. Case rules are the
  /// list's: here case-blind by the ANSI code page.
  /// @{
  virtual int IndexOf(const std::string& s) const;
  virtual int IndexOfName(const std::string& name) const;
  /// @}

  std::string Names(int index) const;
  std::string ValueFromIndex(int index) const;
  std::string Values(const std::string& name) const;

  /// Calls may nest; the list reports one change when the outermost bracket closes.
  /// @{
  void BeginUpdate();
  void EndUpdate();
  /// @}
  int UpdateCount() const { return updateCount_; }

  /// Replaces the items (strings and objects) by those of source, in one bracket.
  virtual void Assign(const TStrings& source);

 protected:
  virtual bool SameText(const std::string& a, const std::string& b) const;
  virtual void SetUpdateState(bool) {}

 private:
  int updateCount_ = 0;
};

class TStringList : public TStrings {
 public:
  TStringList() = default;
  ~TStringList() override;
  TStringList(const TStringList&) = delete;
  TStringList& operator=(const TStringList&) = delete;
  const char* ClassName() const override { return "TStringList"; }

  int Count() const override { return static_cast<int>(items_.size()); }
  const std::string& Strings(int index) const override;
  void SetStrings(int index, const std::string& s) override;
  TObject* Objects(int index) const override;
  void SetObjects(int index, TObject* obj) override;
  void InsertObject(int index, const std::string& s, TObject* obj) override;
  void Delete(int index) override;
  void Clear() override;

  bool CaseSensitive() const { return caseSensitive_; }
  virtual void SetCaseSensitive(bool on);
  /// When set, the list frees the objects of items it deletes or clears.
  /// @{
  bool OwnsObjects() const { return ownsObjects_; }
  void SetOwnsObjects(bool on) { ownsObjects_ = on; }
  /// @}

  /// Fired before and after each change, or once after an update bracket.
  /// @{
  TNotifyEvent OnChanging;
  TNotifyEvent OnChange;
  /// @}

 protected:
  bool SameText(const std::string& a, const std::string& b) const override;
  void SetUpdateState(bool updating) override;
  virtual void Changing();
  virtual void Changed();

  /// Hooks for the hashed list: an item appended, replaced, or any other change.
  /// @{
  virtual void ItemAppended(int) {}
  virtual void ItemReplaced(int, const std::string&) {}
  virtual void ItemsMoved() {}
  /// @}

 private:
  struct Item {
    std::string s;
    TObject* obj = nullptr;
  };
  void CheckIndex(int index) const;
  void FreeObject(TObject* obj);

  std::vector<Item> items_;
  bool caseSensitive_ = false;
  bool ownsObjects_ = false;
};

/// A string list whose IndexOf and IndexOfName are hashed. Each hash is built at its
/// first look-up; appending and replacing items keep it up to date, inserting or
/// deleting elsewhere than at the end rebuilds it at the next look-up.
class THashedStringList : public TStringList {
 public:
  const char* ClassName() const override { return "THashedStringList"; }

  int IndexOf(const std::string& s) const override { return HashedIndex(s, false, false); }
  int IndexOfName(const std::string& name) const override { return HashedIndex(name, true, false); }
  void SetCaseSensitive(bool on) override;

 protected:
  /// The first or, with last, the last item equal to key (or, with byName, whose name is).
  /// When found and item is given, *item views the item's text until the list changes;
  /// it is read through the table, which spares loading the item itself.
  int HashedIndex(const std::string& key, bool byName, bool last,
                  std::string_view* item = nullptr) const;

  void ItemAppended(int index) override;
  void ItemReplaced(int index, const std::string& old) override;
  void ItemsMoved() override;

 private:
  // Open addressing with linear probing; a slot holds an item's hash and index, so a
  // look-up touches one run of slots and the items it names.
  // The slot also points at the item's key text, which starts the item's text, and
  // holds both lengths, so that neither checking a candidate nor reading the found item
  // loads the item itself; the pointers hold while the items stay where they are (see
  // base_).
  struct Slot {
    std::uint32_t hash = 0;
    std::int32_t index = -1;
    const char* key = nullptr;
    std::uint32_t keyLen = 0;
    std::uint32_t itemLen = 0;
  };
  struct Table {
    std::vector<Slot> slots;
    std::size_t used = 0;
    bool valid = false;
  };

  // The text an item is hashed by in the table (its name for the names table); false
  // for an item without "=" in the names table.
  static bool KeyOf(const std::string& s, bool byName, std::string_view* key);
  std::uint32_t Hash(std::string_view key) const;
  void Build(Table& t, bool byName) const;
  void AddSlot(Table& t, std::uint32_t hash, int index, std::string_view key,
               std::size_t itemLen) const;
  void RemoveSlot(Table& t, std::uint32_t hash, int index) const;

  // What a look-up by name reads first, so that it shares a cache line with the case rule.
  mutable unsigned builtCodePage_ = 0;
  mutable Table names_;
  mutable Table values_;
  // Where the first item was when a table was built: only an append can move the items
  // without ItemsMoved, so ItemAppended checks it.
  mutable const std::string* base_ = nullptr;
};

}  // namespace nuv
