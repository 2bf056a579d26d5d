// The "Nivoras Brief" column of the shell's details view, whose cell is the
// item's note, and the info tip, which reads as the item's full path.
#include <cstdlib>
#include <cstring>

#include "notesdb/nvdb_exception.h"
#include "shell_ext.h"
#include "win32/oleauto.h"
#include "win32/winnls.h"

namespace nvmgr {
namespace {

void CopyWide(WCHAR* out, size_t size, const char* text) {
  if (MultiByteToWideChar(CP_ACP, 0, text, -1, out, static_cast<int>(size)) == 0) out[0] = 0;
}

// The note of `path` as a new BSTR; null when it has none (or its table
// cannot be read: the cell stays empty, the shell's listing goes on). The
// note of a case twin beside it is not its note: that row stays empty.
// *out_of_memory is set when the note exists but its string cannot be made.
BSTR NoteOf(const char* path, bool* out_of_memory) {
  if (SelectDatabase(path[0]) == 0) return nullptr;
  QORNVDB* db = CurrentDatabase();
  char* copy = nullptr;
  try {
    std::optional<nvnotes::StoredKeyOwner> owner = FindNote(path);
    if (!owner || !ShownFor(*owner)) return nullptr;
    db->SetNote();
    int32_t length = db->GetNoteLength();
    copy = static_cast<char*>(calloc(static_cast<size_t>(length) + 2, 1));
    if (copy == nullptr) {
      *out_of_memory = true;
      return nullptr;
    }
    db->GetNote(copy);
  } catch (const QORNVDBException& e) {
    Tracef("CShellExt: the note of %s cannot be read: %s\r\n", path, e.text);
    free(copy);
    return nullptr;
  }
  BSTR note = nullptr;
  int wide = MultiByteToWideChar(CP_ACP, 0, copy, -1, nullptr, 0);
  if (wide > 0) {
    note = SysAllocStringLen(nullptr, static_cast<UINT>(wide - 1));
    if (note != nullptr) MultiByteToWideChar(CP_ACP, 0, copy, -1, note, wide);
  }
  if (note == nullptr) *out_of_memory = true;
  free(copy);
  return note;
}

}  // namespace

HRESULT CShellExt::Initialize(LPCSHCOLUMNINIT) {
  Trace("CShellExt::Initialize\r\n");
  return S_OK;
}

HRESULT CShellExt::GetColumnInfo(DWORD index, SHCOLUMNINFO* info) {
  Trace("CShellExt::GetColumnInfo\r\n");
  Tracef("dwIndex=%d", static_cast<int>(index));
  if (index != 0) return S_FALSE;
  Trace("dwIndex=0\r\n");
  if (info == nullptr) return E_POINTER;
  *info = SHCOLUMNINFO{};
  info->scid.fmtid = CLSID_ShellExtension;
  info->scid.pid = 0;
  info->vt = VT_BSTR | VT_BYREF;
  info->fmt = LVCFMT_LEFT_COLUMN;
  info->cChars = 128;
  info->csFlags = SHCOLSTATE_TYPE_STR;
  CopyWide(info->wszTitle, MAX_COLUMN_NAME_LEN, "Nivoras Brief");
  CopyWide(info->wszDescription, MAX_COLUMN_DESC_LEN, "Nivoras note preview");
  return S_OK;
}

HRESULT CShellExt::GetItemData(LPCSHCOLUMNID column, LPCSHCOLUMNDATA data, VARIANT* value) {
  Trace("CShellExt::GetItemData\r\n");
  if (column == nullptr || data == nullptr || value == nullptr) return E_POINTER;
  char path[256];
  if (WideCharToMultiByte(CP_ACP, 0, data->wszFile, -1, path, sizeof path, nullptr, nullptr) ==
      0) {
    return S_FALSE;  // a path that does not fit
  }
  Tracef("COLUMN REF: %s\n", path);
  if (column->fmtid != CLSID_ShellExtension) return S_FALSE;
  Trace("pscid->fmtid == CLSID_ShellExtension\r\n");
  if (column->pid != 0) return S_FALSE;
  bool out_of_memory = false;
  BSTR note = NoteOf(path, &out_of_memory);
  if (out_of_memory) return E_OUTOFMEMORY;
  if (note == nullptr) return S_FALSE;
  value->vt = VT_BSTR;
  value->bstrVal = note;
  return S_OK;
}

HRESULT CShellExt::GetInfoTip(DWORD, LPWSTR* tip) {
  if (tip == nullptr) return E_POINTER;
  *tip = nullptr;
  Trace("CShellExt::GetInfoTip\r\n");
  if (malloc_ == nullptr) return E_OUTOFMEMORY;
  auto* block = static_cast<WCHAR*>(malloc_->Alloc(1024));
  if (block == nullptr) return E_OUTOFMEMORY;
  static_assert(sizeof tip_path_ <= 1024);
  memcpy(block, tip_path_, sizeof tip_path_);
  *tip = block;
  return S_OK;
}

HRESULT CShellExt::GetInfoFlags(DWORD*) { return E_NOTIMPL; }

}  // namespace nvmgr
