// Message boxes.
//
// There is no screen: a box is answered in one of these ways, first match
// wins.
//   1. A responder installed by the process (tests) sees every box and
//      answers it.
//   2. The environment variable NIVORAS_MESSAGEBOX_ANSWERS holds a
//      comma-separated list of button names (OK, Cancel, Abort, Retry,
//      Ignore, Yes, No), used one per box in the order the boxes come. A name
//      that is not a button of the box answers the default button. This is how
//      a script or an end-to-end test answers the boxes of a program it runs.
//   3. When standard input is a terminal, the caption, the text and the
//      buttons are shown on the terminal and the person types the button
//      (its number or name; an empty line takes the default).
//   4. Otherwise the default button is the answer (MB_DEFBUTTON2 the second
//      button, MB_DEFBUTTON3 the third, else the first).
// Every box, with its answer, is also written to the debug channel.
//
// Thread-safe; the calling thread waits for the answer.
#pragma once

#include <functional>
#include <string>

#include "win32/base.h"

NVPLAT_EXPORTS_BEGIN

using HWND = struct HWND__*;

// Buttons.
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002;
constexpr UINT MB_YESNOCANCEL = 0x00000003;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_RETRYCANCEL = 0x00000005;
constexpr UINT MB_TYPEMASK = 0x0000000F;
// Icons.
constexpr UINT MB_ICONHAND = 0x00000010;
constexpr UINT MB_ICONERROR = MB_ICONHAND;
constexpr UINT MB_ICONSTOP = MB_ICONHAND;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr UINT MB_ICONASTERISK = 0x00000040;
constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
constexpr UINT MB_ICONMASK = 0x000000F0;
// Default button.
constexpr UINT MB_DEFBUTTON1 = 0x00000000;
constexpr UINT MB_DEFBUTTON2 = 0x00000100;
constexpr UINT MB_DEFBUTTON3 = 0x00000200;
constexpr UINT MB_DEFMASK = 0x00000F00;
// Modality and other flags (kept and reported; they change nothing here).
constexpr UINT MB_APPLMODAL = 0x00000000;
constexpr UINT MB_SYSTEMMODAL = 0x00001000;
constexpr UINT MB_TASKMODAL = 0x00002000;
constexpr UINT MB_SETFOREGROUND = 0x00010000;
constexpr UINT MB_TOPMOST = 0x00040000;

// Answers.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

extern "C" {
// Shows a box and returns the button chosen (IDOK ...); 0 with
// ERROR_INVALID_PARAMETER for an unknown button set. Null text or caption
// are taken as "" and "Error".
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
}

NVPLAT_EXPORTS_END

#include "nvplat/msgbox.h"  // the host-side extensions of this header
