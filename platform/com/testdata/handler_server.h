// The classes of the test shell-handler library (handler_server.cc), shared
// with the tests that register them and the shell host that loads them.
#pragma once

#include "win32/objbase.h"

// A handler of every kind the shell host asks for, each with an effect a
// test can see:
//   column       one column "Test Column" whose cell is "col:" + the name
//   property     a page titled "Test Page" (template "TESTPAGE") showing the
//                item's path in a STATIC with id 2001
//   context menu the entry "&Test Verb" (verb "testverb"); invoking it writes
//                the file "<item>.verb" holding "flags=<CMF_* in hex>"
//   copy hook    answers IDNO to deleting or renaming a folder whose name
//                holds "keep", IDYES to everything else
//   info tip     "Tip: " + the item's name (IPersistFile::Load names it)
DEFINE_GUID(CLSID_NvTestHandler, 0xC0A1E5F0, 0x0101, 0x4E6B, 0x9D, 0x2A, 0x5B, 0x7C, 0x3E, 0x1F,
            0x0A, 0x11);
// The same interfaces, every call failing (E_FAIL, E_UNEXPECTED, no pages,
// no columns): a host must stay up and go on without it.
DEFINE_GUID(CLSID_NvTestFailingHandler, 0xC0A1E5F0, 0x0102, 0x4E6B, 0x9D, 0x2A, 0x5B, 0x7C, 0x3E,
            0x1F, 0x0A, 0x12);
