// The component object runtime: class ids, interfaces, result codes, the
// in-process server loader and the task allocator.
//
// An interface is a C++ abstract class whose virtual methods are declared in
// the platform's order, so a server library and a client built apart agree
// on the table of methods. Every interface derives from IUnknown; a pointer
// to an interface is counted (AddRef/Release) and the object ends with its
// last Release.
//
// In-process servers are shared libraries named by the registry:
//   HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32   default value: the
//       library, as the installer writes it (a drive path such as
//       "C:\Windows\System32\NVMgr.dll", a host path, or a bare name found
//       as LoadLibraryA finds it); value ThreadingModel ("Apartment",
//       "Both", "Free"; any value is accepted: every object is used on the
//       thread that made it).
// A server library exports
//   extern "C" HRESULT DllGetClassObject(REFCLSID, REFIID, void**);
//   extern "C" HRESULT DllCanUnloadNow();   (optional: without it the
//                                             library stays loaded)
// CoCreateInstance loads the library once per process (later creations use
// the loaded copy), asks DllGetClassObject for the class factory and the
// factory for the object. CoFreeUnusedLibraries unloads each library whose
// DllCanUnloadNow answers S_OK.
#pragma once

#include <cstdint>
#include <cstring>

#include "win32/base.h"
#include "win32/resources.h"

NVPLAT_EXPORTS_BEGIN

// --- class and interface ids ---------------------------------------------

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPGUID = GUID*;
using LPIID = IID*;
using LPCLSID = CLSID*;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }

// A named id with its value: DEFINE_GUID(IID_IFoo, 0x..., ...) makes an
// inline constant, one object for every library that sees it.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr GUID IID_NULL = GUID_NULL;
inline constexpr GUID CLSID_NULL = GUID_NULL;

// The ids of the runtime's own interfaces.
DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);
DEFINE_GUID(IID_IMalloc, 0x00000002, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IPersist, 0x0000010C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IPersistFile, 0x0000010B, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);

// --- result codes ----------------------------------------------------------

// Bit 31 set: failure. Bits 16-26: the facility; bits 0-15: the code.
constexpr HRESULT MAKE_HRESULT(uint32_t severity, uint32_t facility, uint32_t code) {
  return static_cast<HRESULT>((severity << 31) | (facility << 16) | code);
}
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr uint32_t HRESULT_CODE(HRESULT hr) { return static_cast<uint32_t>(hr) & 0xFFFF; }
constexpr uint32_t HRESULT_FACILITY(HRESULT hr) { return (static_cast<uint32_t>(hr) >> 16) & 0x1FFF; }
constexpr uint32_t FACILITY_ITF = 4;
constexpr uint32_t FACILITY_WIN32 = 7;
// A platform error number as a result code (0 stays S_OK).
constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
  return error == 0 ? 0 : MAKE_HRESULT(1, FACILITY_WIN32, error & 0xFFFF);
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT NOERROR = 0;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT REGDB_E_READREGDB = static_cast<HRESULT>(0x80040150u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
constexpr HRESULT STG_E_FILENOTFOUND = static_cast<HRESULT>(0x80030002u);

// --- the base interfaces ---------------------------------------------------

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;  // objects end through Release, never delete
};
using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
  // A new object of the class, asked for as riid. `outer` must be null
  // (no aggregation: CLASS_E_NOAGGREGATION).
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
  // TRUE keeps the server loaded (DllCanUnloadNow answers S_FALSE) until
  // the matching FALSE.
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};
using LPCLASSFACTORY = IClassFactory*;

// The task allocator (CoTaskMemAlloc's heap, also what SHGetMalloc gives).
struct IMalloc : IUnknown {
  virtual void* Alloc(SIZE_T size) = 0;
  virtual void* Realloc(void* block, SIZE_T size) = 0;
  virtual void Free(void* block) = 0;
  // The size of a block of this allocator; (SIZE_T)-1 for null.
  virtual SIZE_T GetSize(void* block) = 0;
  // 1: the block is this allocator's, 0: it is not, -1: cannot tell.
  virtual int DidAlloc(void* block) = 0;
  virtual void HeapMinimize() = 0;

 protected:
  ~IMalloc() = default;
};
using LPMALLOC = IMalloc*;

using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

struct IPersist : IUnknown {
  virtual HRESULT GetClassID(CLSID* clsid) = 0;

 protected:
  ~IPersist() = default;
};

constexpr DWORD STGM_READ = 0x00000000;
constexpr DWORD STGM_WRITE = 0x00000001;
constexpr DWORD STGM_READWRITE = 0x00000002;

struct IPersistFile : IPersist {
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(LPCOLESTR file_name, DWORD mode) = 0;
  virtual HRESULT Save(LPCOLESTR file_name, BOOL remember) = 0;
  virtual HRESULT SaveCompleted(LPCOLESTR file_name) = 0;
  virtual HRESULT GetCurFile(LPOLESTR* file_name) = 0;

 protected:
  ~IPersistFile() = default;
};

// --- the runtime -------------------------------------------------------------

constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

// The length of a GUID's string form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
// with its terminator.
constexpr int kGuidStringLength = 39;

extern "C" {

// Opens the runtime on the calling thread. S_OK the first time, S_FALSE
// when the thread had it open already (each success wants its
// CoUninitialize), RPC_E_CHANGED_MODE when the thread opened it with the
// other threading model (not counted). Objects can be created without it:
// the runtime needs no per-thread state of its own.
HRESULT CoInitialize(LPVOID reserved);
HRESULT CoInitializeEx(LPVOID reserved, DWORD co_init);
// Closes one CoInitialize(Ex) of the calling thread; the last one of the
// process also unloads every library CoFreeUnusedLibraries would.
void CoUninitialize();

// Creates an object of `clsid` from its in-process server (see above) and
// asks it for `riid`. *object is null on failure. Results: the object's or
// factory's own (E_NOINTERFACE, CLASS_E_NOAGGREGATION, ...);
// REGDB_E_CLASSNOTREG (no InprocServer32 for the class, or `context` has no
// in-process server); HRESULT_FROM_WIN32 of LoadLibraryA's error when the
// library is missing (ERROR_MOD_NOT_FOUND) or not loadable
// (ERROR_BAD_EXE_FORMAT, ERROR_DLL_INIT_FAILED, ...);
// HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) without DllGetClassObject;
// E_INVALIDARG for a null `object`. Every failure writes a debug line.
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid,
                         LPVOID* object);
// The class object (factory) of `clsid`, asked for as `riid`; results as
// CoCreateInstance. `server_info` must be null.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID server_info, REFIID riid,
                         LPVOID* object);
// Unloads every server library whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();

// Movable memory blocks, as data objects hand them over (STGMEDIUM's
// hGlobal). GlobalAlloc(flags, size): GMEM_ZEROINIT zeroes the block; null
// when out of memory. GlobalLock gives the block's bytes (null for a handle
// that is no block); GlobalSize its size (0 for no block); GlobalFree
// returns null on success and the handle itself for no block.
constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
HGLOBAL GlobalAlloc(UINT flags, SIZE_T size);
LPVOID GlobalLock(HGLOBAL block);
BOOL GlobalUnlock(HGLOBAL block);
SIZE_T GlobalSize(HGLOBAL block);
HGLOBAL GlobalFree(HGLOBAL block);

// The task allocator: blocks passed between a server and its caller.
// CoTaskMemAlloc(0) returns a valid block; CoTaskMemFree(null) is allowed;
// CoTaskMemRealloc(null, n) allocates, (p, 0) frees and returns null.
LPVOID CoTaskMemAlloc(SIZE_T size);
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size);
void CoTaskMemFree(LPVOID block);
// The task allocator as an interface; *malloc gets a counted reference.
HRESULT CoGetMalloc(DWORD context, LPMALLOC* malloc);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case with its
// terminator into `text`; returns 39, or 0 when `size` is below 39.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int size);
// The same, into a CoTaskMemAlloc block the caller frees.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
// Reads the string form (braces required, either case). CO_E_CLASSSTRING
// (and *clsid all zero) for anything else; E_INVALIDARG for null arguments.
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
HRESULT IIDFromString(LPCOLESTR text, LPIID iid);

}  // extern "C"

NVPLAT_EXPORTS_END

#include "nvplat/com.h"  // the host-side extensions of this header
