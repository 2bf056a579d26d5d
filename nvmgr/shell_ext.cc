// CShellExt's life, its interface table, and the small interfaces that do
// almost nothing: the shell's initialisation, IPersistFile (which only keeps
// the info tip's path), IDataObject and the copy hook.
#include <cstring>

#include "nvplat/com.h"
#include "shell_ext.h"
#include "win32/msgbox.h"
#include "win32/shlobj.h"
#include "win32/winnls.h"

namespace nvmgr {

CShellExt::CShellExt() {
  Trace("CShellExt::CShellExt()\r\n");
  if (FAILED(SHGetMalloc(&malloc_))) malloc_ = nullptr;
  ObjectBorn();
  nvplat::ComLedgerBorn("CShellExt");
}

CShellExt::~CShellExt() {
  Trace("CShellExt::CShellExt()\r\n");
  if (data_ != nullptr) data_->Release();
  if (malloc_ != nullptr) malloc_->Release();
  nvplat::ComLedgerEnded("CShellExt");
  ObjectEnded();
}

HRESULT CShellExt::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  Tracef("%x-%x-%x\r\n", riid.Data1, riid.Data2, riid.Data3);
  struct Entry {
    bool matches;
    void* entry;
    const char* trace;
  };
  // In the order they are tested; the column provider is known by the first
  // field of its id alone.
  const Entry table[] = {
      {riid == IID_IShellExtInit, static_cast<IShellExtInit*>(this),
       "CShellExt::QueryInterface()==>IID_IShellExtInit\r\n"},
      {riid == IID_IUnknown, static_cast<IShellExtInit*>(this),
       "CShellExt::QueryInterface()==>IID_IShellExtInit\r\n"},
      {riid == IID_IContextMenu, static_cast<IContextMenu*>(this),
       "CShellExt::QueryInterface()==>IID_IContextMenu\r\n"},
      {riid == IID_IShellPropSheetExt, static_cast<IShellPropSheetExt*>(this),
       "CShellExt::QueryInterface()==>IShellPropSheetExt\r\n"},
      {riid == IID_ICopyHookA, static_cast<ICopyHookA*>(this),
       "CShellExt::QueryInterface()==>ICopyHook\r\n"},
      {riid == IID_IPersistFile, static_cast<IPersistFile*>(this),
       "CShellExt::QueryInterface()==>IPersistFile\r\n"},
      {riid == IID_IQueryInfo, static_cast<IQueryInfo*>(this),
       "CShellExt::QueryInterface()==>IQueryInfo\r\n"},
      {riid == IID_IDataObject, static_cast<IDataObject*>(this),
       "CShellExt::QueryInterface()==>IDataObject\r\n"},
      {riid.Data1 == IID_IColumnProvider.Data1, static_cast<IColumnProvider*>(this),
       "CShellExt::QueryInterface()==>IColumnProvider\r\n"},
  };
  for (const Entry& e : table) {
    if (!e.matches) continue;
    Trace(e.trace);
    *object = e.entry;
    AddRef();
    return S_OK;
  }
  Trace("CShellExt::QueryInterface()==>Unknown Interface!\r\n");
  return E_NOINTERFACE;
}

ULONG CShellExt::AddRef() {
  Trace("CShellExt::AddRef()\r\n");
  return static_cast<ULONG>(++refs_);
}

ULONG CShellExt::Release() {
  Trace("CShellExt::Release()\r\n");
  int32_t left = --refs_;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

HRESULT CShellExt::Initialize(PCIDLIST_ABSOLUTE, IDataObject* data, HKEY) {
  Trace("CShellExt::Initialize()\r\n");
  if (data != nullptr) data->AddRef();
  if (data_ != nullptr) data_->Release();
  data_ = data;
  return S_OK;
}

// --- copy hook ---------------------------------------------------------------

// Notes follow moved, renamed, copied and deleted items through the monitor;
// the hook never stands in a shell operation's way.
UINT CShellExt::CopyCallback(HWND, UINT, UINT, LPCSTR, DWORD, LPCSTR, DWORD) {
  Trace("CShellExt::CopyCallback\r\n");
  return IDYES;
}

// --- IPersistFile ------------------------------------------------------------

HRESULT CShellExt::GetClassID(CLSID* clsid) {
  Trace("CShellExt::GetClassID\r\n");
  if (clsid == nullptr) return E_POINTER;
  *clsid = CLSID_ShellExtension;
  return S_OK;
}

HRESULT CShellExt::IsDirty() {
  Trace("CShellExt::IsDirty\r\n");
  return S_OK;
}

HRESULT CShellExt::Load(LPCOLESTR file_name, DWORD) {
  Trace("CShellExt::Load\r\n");
  if (file_name == nullptr) return E_POINTER;
  char ansi[256] = {};
  if (WideCharToMultiByte(CP_ACP, 0, file_name, -1, ansi, sizeof ansi, nullptr, nullptr) == 0) {
    ansi[0] = '\0';  // too long for the trace line only
  }
  Tracef("FILE: %s\n", ansi);
  // Cut to the field; the tip shows what fits.
  size_t n = 0;
  while (n < std::size(tip_path_) - 1 && file_name[n] != 0) {
    tip_path_[n] = file_name[n];
    ++n;
  }
  tip_path_[n] = 0;
  return S_OK;
}

HRESULT CShellExt::Save(LPCOLESTR, BOOL) {
  Trace("CShellExt::Save\r\n");
  return S_OK;
}

HRESULT CShellExt::SaveCompleted(LPCOLESTR) {
  Trace("CShellExt::SaveCompleted\r\n");
  return S_OK;
}

// The name given to Load, as a copy from the task allocator.
HRESULT CShellExt::GetCurFile(LPOLESTR* file_name) {
  Trace("CShellExt::GetCurFile\r\n");
  if (file_name == nullptr) return E_POINTER;
  size_t n = 0;
  while (tip_path_[n] != 0) ++n;
  *file_name = static_cast<LPOLESTR>(CoTaskMemAlloc((n + 1) * sizeof(WCHAR)));
  if (*file_name == nullptr) return E_OUTOFMEMORY;
  memcpy(*file_name, tip_path_, (n + 1) * sizeof(WCHAR));
  return S_OK;
}

// --- IDataObject ---------------------------------------------------------------
// The object answers the interface but holds no data: every request says so
// rather than report a success with nothing in it.

HRESULT CShellExt::GetData(FORMATETC*, STGMEDIUM*) {
  Trace("CShellExt::GetData\r\n");
  return DV_E_FORMATETC;
}

HRESULT CShellExt::GetDataHere(FORMATETC*, STGMEDIUM*) {
  Trace("CShellExt::GetDataHere\r\n");
  return DV_E_FORMATETC;
}

HRESULT CShellExt::QueryGetData(FORMATETC*) {
  Trace("CShellExt::QueryGetData\r\n");
  return DV_E_FORMATETC;
}

HRESULT CShellExt::GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) {
  Trace("CShellExt::GetCanonicalFormatEtc\r\n");
  return E_NOTIMPL;
}

HRESULT CShellExt::SetData(FORMATETC*, STGMEDIUM*, BOOL) {
  Trace("CShellExt::SetData\r\n");
  return E_NOTIMPL;
}

HRESULT CShellExt::EnumFormatEtc(DWORD, IEnumFORMATETC** formats) {
  Trace("CShellExt::EnumFormatEtc\r\n");
  if (formats != nullptr) *formats = nullptr;
  return E_NOTIMPL;
}

HRESULT CShellExt::DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) {
  Trace("CShellExt::DAdvise\r\n");
  return OLE_E_ADVISENOTSUPPORTED;
}

HRESULT CShellExt::DUnadvise(DWORD) {
  Trace("CShellExt::DUnadvise\r\n");
  return OLE_E_ADVISENOTSUPPORTED;
}

HRESULT CShellExt::EnumDAdvise(IEnumSTATDATA** advises) {
  Trace("CShellExt::EnumDAdvise\r\n");
  if (advises != nullptr) *advises = nullptr;
  return OLE_E_ADVISENOTSUPPORTED;
}

}  // namespace nvmgr
