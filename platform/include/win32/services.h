// Services and devices.
//
// Service control manager. A service entry is a registry key
// HKLM\SYSTEM\CurrentControlSet\Services\<name> with the values
//
//     Type          REG_DWORD   SERVICE_KERNEL_DRIVER, ...
//     Start         REG_DWORD   SERVICE_DEMAND_START, ...
//     ErrorControl  REG_DWORD   SERVICE_ERROR_NORMAL, ...
//     ImagePath     REG_EXPAND_SZ  the program, a drive path, run as registered
//     DisplayName   REG_SZ
//     Group, DependOnService (REG_MULTI_SZ), ObjectName   when given
//     DeleteFlag    REG_DWORD   1 once DeleteService marked the entry
//
// A password given to CreateServiceA is never stored: services run as the
// machine's user. Starting a service runs its ImagePath program directly
// (never through a shell, and without expanding anything in the path),
// detached from the caller (own session, working directory "/"), with the
// caller's environment (so on the same machine root), no arguments beyond
// those given to StartServiceA, standard input and output on /dev/null and
// standard error kept only when NIVORAS_DEBUG is set. StartServiceA returns
// once the program called nvplat::ReportServiceRunning() (a driver: once its
// device is open), or fails when the program ends or takes more than 10 s
// before that.
//
// Run state lives in the machine root's "services" folder: a running service
// holds a lock on <NAME>.run for its life, so a service that dies is seen as
// stopped at once; every open service handle holds a shared lock on
// <NAME>.handles, so a deleted entry goes when the service is stopped and the
// last handle anywhere on the machine is closed.
//
// Devices. A driver service creates its device with nvplat::DeviceServer; a
// device is a Unix socket <machine root>/devices/<NAME> reachable only by the
// machine's own user (0700 folder, 0600 socket, and the peer's uid checked on
// both ends). CreateFileA("\\.\NAME") connects to it; every DeviceIoControl
// is one request and one reply on that connection:
//
//     request  u32 magic "NVIO" | u32 code | u32 input size | u32 output size
//              | input bytes
//     reply    u32 magic "NVIO" | u32 error (0 = success) | u32 byte count
//              | byte count bytes (never more than the output size)
//
// Integers are in host byte order (both ends are on this machine). Input is
// at most kMaxDeviceInput bytes; the output size is announced capped at
// kMaxDeviceOutput. A request that breaks these limits is refused before its
// body is read, and its connection is closed.
#pragma once

#include <functional>
#include <string>

#include "win32/base.h"
#include "win32/files.h"

NVPLAT_EXPORTS_BEGIN

extern "C" {

using SC_HANDLE = struct SC_HANDLE__*;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

// Error numbers of the service manager that base.h does not carry.
constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
constexpr DWORD ERROR_SERVICE_DISABLED = 1058;

// Manager access rights.
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_LOCK = 0x0008;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003Fu;

// Service access rights (DELETE is in files.h).
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FFu;

// Service types.
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x01;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x02;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
// Start types.
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;
// Error control.
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;
// States.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
// Controls.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;

// Only the local machine (null or empty machine name) and the active
// database (null or "ServicesActive") exist: other names fail with
// ERROR_NOT_SUPPORTED and ERROR_DATABASE_DOES_NOT_EXIST. Null on failure.
SC_HANDLE OpenSCManagerA(LPCSTR machine_name, LPCSTR database_name, DWORD access);
// Creates the service entry and opens it. Needs SC_MANAGER_CREATE_SERVICE.
// Fails with ERROR_SERVICE_EXISTS when an entry of that name exists (names
// compare without regard to case), ERROR_SERVICE_MARKED_FOR_DELETE when it
// exists but is marked for deletion, ERROR_INVALID_NAME for an empty name or
// one with '\' or '/', ERROR_INVALID_PARAMETER for a missing binary path.
// *tag_id, when asked for, is 0 (no load-order tags).
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR service_name, LPCSTR display_name,
                         DWORD access, DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCSTR binary_path, LPCSTR load_order_group, LPDWORD tag_id,
                         LPCSTR dependencies, LPCSTR service_start_name, LPCSTR password);
// ERROR_SERVICE_DOES_NOT_EXIST when there is no entry.
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR service_name, DWORD access);
// Runs the service's program (see above). Needs SERVICE_START. Fails with
// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_MARKED_FOR_DELETE,
// ERROR_SERVICE_DISABLED, ERROR_PATH_NOT_FOUND (binary path not on a drive),
// the exec error (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ...),
// ERROR_GEN_FAILURE (the program ended before it was running) or
// ERROR_SERVICE_REQUEST_TIMEOUT (it was killed after 10 s without news).
BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv);
// SERVICE_CONTROL_STOP (needs SERVICE_STOP): ends the service's program
// (SIGTERM, then SIGKILL after 5 s) and returns once it has ended, status
// SERVICE_STOPPED. SERVICE_CONTROL_INTERROGATE (needs SERVICE_INTERROGATE)
// fills the status. ERROR_SERVICE_NOT_ACTIVE when it does not run; other
// controls fail with ERROR_INVALID_SERVICE_CONTROL.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
// Marks the entry for deletion (needs DELETE); the entry goes once the
// service is stopped and every handle to it is closed. A second call fails
// with ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL DeleteService(SC_HANDLE service);
// Needs SERVICE_QUERY_STATUS. State SERVICE_RUNNING or SERVICE_STOPPED.
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
// Closes a manager or service handle (CloseHandle refuses them).
BOOL CloseServiceHandle(SC_HANDLE handle);

// I/O control codes.
constexpr DWORD METHOD_BUFFERED = 0;
constexpr DWORD METHOD_IN_DIRECT = 1;
constexpr DWORD METHOD_OUT_DIRECT = 2;
constexpr DWORD METHOD_NEITHER = 3;
constexpr DWORD FILE_ANY_ACCESS = 0;
constexpr DWORD FILE_READ_ACCESS = 1;
constexpr DWORD FILE_WRITE_ACCESS = 2;
constexpr DWORD CTL_CODE(DWORD device_type, DWORD function, DWORD method, DWORD access) {
  return (device_type << 16) | (access << 14) | (function << 2) | method;
}

// One synchronous request to the device's driver: sends the code and the
// input bytes, stores up to output_size reply bytes in output and their count
// in *bytes_returned (0 on failure). The request is always synchronous; an
// OVERLAPPED is accepted and not used. FALSE with the driver's error number,
// or ERROR_DEVICE_NOT_CONNECTED when the driver has gone (the handle stays
// useless then; close it), ERROR_INVALID_FUNCTION for a handle that is not a
// device, ERROR_INVALID_PARAMETER for input larger than kMaxDeviceInput or a
// null buffer with a nonzero size, ERROR_TIMEOUT when the driver does not
// answer within 30 s.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD input_size, LPVOID output,
                     DWORD output_size, LPDWORD bytes_returned, LPOVERLAPPED overlapped);

}  // extern "C"

NVPLAT_EXPORTS_END

#include "nvplat/services.h"  // the host-side extensions of this header
