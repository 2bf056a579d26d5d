// The classes of the test server library (com_server.cc), shared with the
// tests that register and create them.
#pragma once

#include "win32/objbase.h"

// An object that answers IPersist with its own class id; counted by the
// server, so DllCanUnloadNow keeps the library while one lives.
DEFINE_GUID(CLSID_NvTestObject, 0xC0A1E5F0, 0x0001, 0x4E6B, 0x9D, 0x2A, 0x5B, 0x7C, 0x3E, 0x1F,
            0x0A, 0x01);
// Its factory fails every creation with E_OUTOFMEMORY.
DEFINE_GUID(CLSID_NvTestFailingFactory, 0xC0A1E5F0, 0x0002, 0x4E6B, 0x9D, 0x2A, 0x5B, 0x7C, 0x3E,
            0x1F, 0x0A, 0x02);
// A faulty class: its objects are not counted by DllCanUnloadNow, so the
// library can be unloaded under them (what the ledger reports).
DEFINE_GUID(CLSID_NvTestLeaky, 0xC0A1E5F0, 0x0003, 0x4E6B, 0x9D, 0x2A, 0x5B, 0x7C, 0x3E, 0x1F,
            0x0A, 0x03);
// Registered for the library, but the library does not serve it.
DEFINE_GUID(CLSID_NvTestNotServed, 0xC0A1E5F0, 0x0004, 0x4E6B, 0x9D, 0x2A, 0x5B, 0x7C, 0x3E, 0x1F,
            0x0A, 0x04);
// A namespace extension: a folder (IShellFolder, IPersistFolder) holding
// the items "alpha" and "beta", shown by its own view (IShellView: a list
// view titled "Test Folder View active" while active).
DEFINE_GUID(CLSID_NvTestFolder, 0xC0A1E5F0, 0x0005, 0x4E6B, 0x9D, 0x2A, 0x5B, 0x7C, 0x3E, 0x1F,
            0x0A, 0x05);
