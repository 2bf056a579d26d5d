// Host-side extensions to win32/objbase.h: the reference-count ledger and
// the narrow (UTF-8) string form of class ids.
//
// The ledger. A server library's debug build tells the runtime when one of
// its objects is born and when it ends (NVPLAT_COM_OBJECT_BORN/_ENDED, which
// compile to nothing under NDEBUG). The owning library is the one holding the
// code that made the call. When a library is unloaded (CoFreeUnusedLibraries,
// the last CoUninitialize) while objects of it are still alive, the runtime
// writes one debug line per object class ("COM ledger: NVMgr.dll unloaded
// with 2 TNVShellExt alive") and adds them to ComLedgerLeaks(), which tests
// read. DllCanUnloadNow answering S_OK while objects live is the server's
// fault the ledger exists to show.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "win32/objbase.h"

NVPLAT_EXPORTS_BEGIN

namespace nvplat {

// One object of class `class_name` (kept as given: a literal) was made or
// ended; the owner is the module the call came from.
void ComLedgerBorn(const char* class_name);
void ComLedgerEnded(const char* class_name);
// Objects reported alive at an unload since the process started.
size_t ComLedgerLeaks();
// Objects of the ledger alive now, of every library.
size_t ComLedgerAlive();

// The string form of a GUID in UTF-8, as the registry holds it.
std::string GuidToString(REFGUID guid);
std::optional<GUID> GuidFromString(const std::string& text);

// Server libraries loaded by the runtime now (tests: one load per process).
size_t ComLoadedServers();

}  // namespace nvplat

NVPLAT_EXPORTS_END

#ifdef NDEBUG
#define NVPLAT_COM_OBJECT_BORN(class_name) ((void)0)
#define NVPLAT_COM_OBJECT_ENDED(class_name) ((void)0)
#else
#define NVPLAT_COM_OBJECT_BORN(class_name) ::nvplat::ComLedgerBorn(class_name)
#define NVPLAT_COM_OBJECT_ENDED(class_name) ::nvplat::ComLedgerEnded(class_name)
#endif
