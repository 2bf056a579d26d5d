// The notes folder's item identifiers: their bytes, and the checks every
// item from outside passes before a field of it is read.
#include "item_ids.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "win32/objbase.h"

namespace nvspc {
namespace {

// A list of the given items and its zero end, as the shell would hold it.
std::vector<uint8_t> ListOf(std::initializer_list<std::vector<uint8_t>> items) {
  std::vector<uint8_t> list;
  for (const auto& item : items) list.insert(list.end(), item.begin(), item.end());
  list.insert(list.end(), {0, 0});
  return list;
}

const ITEMIDLIST* AsList(const std::vector<uint8_t>& bytes) {
  return reinterpret_cast<const ITEMIDLIST*>(bytes.data());
}

TEST(ItemIds, DriveItemHasTheWireLayout) {
  std::vector<uint8_t> item = DriveItemBytes("Removable (E:\\)", true, "E:\\");
  ASSERT_EQ(item.size(), 78u);
  EXPECT_EQ(item[0], 0x4E);
  EXPECT_EQ(item[1], 0x00);
  EXPECT_EQ(item[2], 1);  // type
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&item[6])), "Removable (E:\\)");
  EXPECT_EQ(item[62], 1);  // removable mark
  EXPECT_EQ(item[66], 0);  // reserved
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&item[70]), 3), "E:\\");
  EXPECT_EQ(item[73], 0);
  EXPECT_EQ(item[74], 2);  // drive class
  std::vector<uint8_t> local = DriveItemBytes("Local [C, D]", false, "");
  EXPECT_EQ(local[62], 0);
  EXPECT_EQ(local[70], 0);
  EXPECT_EQ(local[74], 0);
}

TEST(ItemIds, NoteItemsOfTheEnumeratorAndOfTheSearchForm) {
  std::vector<uint8_t> main_item = NoteItemBytes("C:\\docs\\a.txt", "", true);
  ASSERT_EQ(main_item.size(), 266u);
  EXPECT_EQ(main_item[0], 0x0A);
  EXPECT_EQ(main_item[1], 0x01);
  EXPECT_EQ(main_item[2], 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&main_item[6])), "C:\\docs\\a.txt");
  // The enumerator's main-database item: 0, 0, '\', 0.
  EXPECT_EQ(std::vector<uint8_t>(main_item.begin() + 262, main_item.end()),
            (std::vector<uint8_t>{0, 0, 0x5C, 0}));
  // The search form's leaves them zero; both read as an empty root.
  std::vector<uint8_t> found = NoteItemBytes("C:\\docs\\a.txt", "", false);
  EXPECT_EQ(std::vector<uint8_t>(found.begin() + 262, found.end()), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(ReadItem(AsList(ListOf({main_item})))->root, "");
  EXPECT_EQ(ReadItem(AsList(ListOf({found})))->root, "");
  std::vector<uint8_t> drive_note = NoteItemBytes("E:\\b.txt", "E:\\", true);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&drive_note[262]), 3), "E:\\");
  EXPECT_EQ(ReadItem(AsList(ListOf({drive_note})))->root, "E:\\");
  EXPECT_EQ(KeyOf("E:\\b.txt", "E:\\"), "\\b.txt");
  EXPECT_EQ(KeyOf("C:\\docs\\a.txt", ""), "C:\\docs\\a.txt");
}

TEST(ItemIds, MadeItemsComeFromTheTaskAllocatorWithAZeroEnd) {
  PITEMID_CHILD item = MakeNoteItem("C:\\x", "", true);
  ASSERT_NE(item, nullptr);
  const auto* bytes = reinterpret_cast<const uint8_t*>(item);
  EXPECT_EQ(bytes[266], 0);
  EXPECT_EQ(bytes[267], 0);
  EXPECT_EQ(ILGetSize(item), 268u);
  CoTaskMemFree(item);
}

// Items from outside that must be refused before any field is read.
TEST(ItemIds, BadItemsAreRefused) {
  std::vector<uint8_t> note = NoteItemBytes("C:\\a", "", true);
  std::vector<uint8_t> drive = DriveItemBytes("Local [C]", false, "");
  auto with = [](std::vector<uint8_t> item, size_t at, uint8_t value) {
    item[at] = value;
    return item;
  };
  std::vector<uint8_t> no_zero_path = note;
  memset(&no_zero_path[6], 'x', 256);  // a path that fills its field
  std::vector<uint8_t> no_zero_text = drive;
  memset(&no_zero_text[6], 'y', 56);
  std::vector<uint8_t> foreign_root = note;
  memcpy(&foreign_root[262], "7:\\", 4);  // would choose a slot past the table
  std::vector<uint8_t> root_no_zero = note;
  memcpy(&root_no_zero[262], "E:\\x", 4);
  struct Case {
    const char* what;
    std::vector<uint8_t> item;
  } cases[] = {
      {"note item with the drive item's size", with(note, 0, 78)},
      {"note item one byte short", with(with(note, 0, 0x09), 1, 0x01)},
      {"drive item with the note item's size", with(with(drive, 0, 0x0A), 1, 0x01)},
      {"unknown type", with(note, 2, 3)},
      {"byte count below the header", with(with(note, 0, 4), 1, 0)},
      {"path without its zero", no_zero_path},
      {"drive text without its zero", no_zero_text},
      {"root that names no drive", foreign_root},
      {"root without its zero", root_no_zero},
      {"drive root of lower-case letter", [&] {
         std::vector<uint8_t> d = DriveItemBytes("Removable (e:\\)", true, "e:\\");
         return d;
       }()},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> list = ListOf({c.item});
    EXPECT_FALSE(ReadItem(AsList(list))) << c.what;
    EXPECT_FALSE(WalkList(AsList(list))) << c.what;
  }
  EXPECT_FALSE(ReadItem(nullptr));
  std::vector<uint8_t> empty = {0, 0};
  EXPECT_FALSE(ReadItem(AsList(empty)));
  EXPECT_FALSE(WalkList(AsList(empty)));
}

TEST(ItemIds, WalkListFindsTheLastItemAndTheByteCount) {
  std::vector<uint8_t> list =
      ListOf({DriveItemBytes("Removable (E:\\)", true, "E:\\"), NoteItemBytes("E:\\a", "E:\\", true)});
  auto info = WalkList(AsList(list));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->bytes, 78u + 266u);
  EXPECT_EQ(ReadItem(info->last)->text, "E:\\a");
  // A good item followed by a bad one is refused as a whole.
  std::vector<uint8_t> bad = ListOf({NoteItemBytes("C:\\a", "", true), std::vector<uint8_t>{6, 0, 9, 0, 0, 0}});
  EXPECT_FALSE(WalkList(AsList(bad)));
  // An endless chain of items is not walked to its end.
  std::vector<uint8_t> deep;
  for (int i = 0; i < 40; ++i) {
    auto item = NoteItemBytes("C:\\a", "", true);
    deep.insert(deep.end(), item.begin(), item.end());
  }
  deep.insert(deep.end(), {0, 0});
  EXPECT_FALSE(WalkList(AsList(deep)));
}

TEST(ItemIds, TextsAreCutToTheirFields) {
  std::vector<uint8_t> note = NoteItemBytes(std::string(400, 'p'), "", true);
  EXPECT_EQ(ReadItem(AsList(ListOf({note})))->text.size(), 255u);
  std::vector<uint8_t> drive = DriveItemBytes(std::string(80, 'd'), false, "");
  EXPECT_EQ(ReadItem(AsList(ListOf({drive})))->text.size(), 55u);
}

}  // namespace
}  // namespace nvspc
