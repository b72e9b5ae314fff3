// Node-API is imported from "node.exe" through delayed loading. The host may
// be any executable that exports Node-API (Electron's among them), so the
// pre-load notification for that name is answered with the module handle of
// the process's main executable. No failure hook is installed.
#include <windows.h>

#include <delayimp.h>
#include <string.h>

static FARPROC WINAPI LoadHostHook(unsigned notification, PDelayLoadInfo info) {
  if (notification == dliNotePreLoadLibrary && info != nullptr &&
      info->szDll != nullptr && _stricmp(info->szDll, "node.exe") == 0) {
    return reinterpret_cast<FARPROC>(GetModuleHandleA(nullptr));
  }
  return nullptr;
}

extern "C" {
PfnDliHook __pfnDliNotifyHook2 = LoadHostHook;
}
