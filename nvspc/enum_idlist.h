// TEnumIDListImpl: the items of one level of the notes folder, made once
// when the enumerator is created and replayed by Next and Reset.
//
// The root (kind 0) lists the drives when bit 0 of the notes location is
// set (removable drives one by one, then one item for all other drives;
// bit 1 counts A: among the local ones), else the notes of the main
// database. A drive folder (kind 1) lists the notes of its drive's own
// database ("E:\") or, for the local-drives item, of the main one. The
// enumerator holds a drive's database until it is destroyed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "forms/com_server.h"
#include "nvdbx/nvdbx.h"
#include "win32/shlobj.h"

namespace nvspc {

// Bits of the notes location (GetNotesLocationX).
inline constexpr uint32_t kLocationDrives = 0x1;
inline constexpr uint32_t kLocationFloppyIsLocal = 0x2;

// The drive items of the root for a notes location, in order.
std::vector<std::vector<uint8_t>> DriveItems(uint32_t location);

class TEnumIDListImpl final : public forms::TComObject<IEnumIDList> {
 public:
  TEnumIDListImpl(int32_t kind, const std::string& root);

  HRESULT Next(ULONG count, PITEMID_CHILD* items, ULONG* fetched) override;
  HRESULT Skip(ULONG count) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumIDList** copy) override;

  // The database whose notes it lists (null for drives).
  NVDBHANDLE Database() const { return db_; }
  size_t Count() const { return items_.size(); }

 private:
  ~TEnumIDListImpl() override;
  void* Interface(REFIID riid) override;
  void ListNotes(const std::string& root);

  int32_t kind_;
  NVDBHANDLE db_ = nullptr;
  std::vector<std::vector<uint8_t>> items_;
  size_t cursor_ = 0;
};

}  // namespace nvspc
