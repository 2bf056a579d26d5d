// A library that registers itself as the notes folder does, for the
// installer's tests: DllRegisterServer writes the folder's class key.
#include "win32/registry.h"

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  HKEY key;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{6F3A9D21-4C8E-4B17-A5D2-9E0C7B3F1A64}", 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return static_cast<HRESULT>(0x80004005u);  // failure
  }
  static const char kName[] = "QOR Nivoras";
  LONG r = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(kName), sizeof kName);
  RegCloseKey(key);
  return r == ERROR_SUCCESS ? 0 : static_cast<HRESULT>(0x80004005u);
}
