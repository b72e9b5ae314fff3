// plugwatch: calls one JavaScript callback, with no arguments, for every
// device arrival and completed device removal that reaches a hidden window.
//
// A watch is a thread-safe function around the callback (made by start() on
// the JavaScript thread), a detached worker thread, and the worker's hidden
// top-level window of class "EVENT_HANDLER", registered for USB printer
// interface notifications. The window is top-level, not message-only, on
// purpose: Windows also announces volume and port changes to every top-level
// window, and the watch reports those too. The event's data is never read.
// There is one watch per process, shared by every environment that loads us.
//
// state     left by                              to
// Idle      Start (claims it, then makes tsfn)    Starting (Idle again if
//                                                 the tsfn or thread fails)
// Starting  the worker                            Running, or Idle if no window
//                                                 (or its environment ended)
// Running   Stop / the loop ending on its own     Stopping / Idle
// Stopping  the worker, after its loop            Idle
//
// g_state moves by Start's and Stop's compare-and-exchange and the worker's
// stores; g_tsfn and g_hwnd are handed over by its release/acquire order, as
// noted at each. The word also counts the watches, so that a stop that saw
// one watch Running can never end a later one. One small lock covers every
// use of g_tsfn by the worker, so that the clean-up hook of an ending
// environment can take the function away from a worker that is kept busy.
//
// The worker holds a reference to this module from before it starts until
// after it has exited, so Node unloading the file with its last environment
// never pulls the code from under it.

#include <windows.h>  // first: dbt.h builds on its types

#include <dbt.h>
#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace {

// ====== State ==============================================================

enum WatchState : int32_t { Idle = 0, Starting = 1, Running = 2, Stopping = 3 };

// Where the watch stands: the WatchState in the low two bits, the number of
// the watch above them (each start counts one up). Start claims Idle ->
// Starting and Stop moves Running -> Stopping, each with one
// compare-and-exchange of the whole word; the worker stores Running and, as
// its very last step, Idle (release), so whoever next sees Idle also sees
// g_tsfn emptied.
std::atomic<uint32_t> g_state{Idle};
static_assert(sizeof(g_state) == 4 &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the state must be one lock-free 32-bit word");

constexpr uint32_t kStateBits = 3;
inline WatchState StateOf(uint32_t word) {
  return static_cast<WatchState>(word & kStateBits);
}
inline uint32_t WithState(uint32_t word, WatchState state) {
  return (word & ~kStateBits) | state;
}

// The current watch's thread-safe function. Written by Start only after it
// has claimed Idle and before the worker exists; then owned by that worker,
// which releases it and empties it before it stores Idle, unless the
// clean-up hook of the watch's environment took it first (g_tsfnLock).
napi_threadsafe_function g_tsfn = nullptr;

// The last window a worker made (null if it made none). Stored by the worker
// before Running; read by Stop after it saw Running. Atomic because a stop
// in another environment may read it while a later worker writes it.
std::atomic<HWND> g_hwnd{nullptr};

// The environment whose start() made the current watch, null when there is
// none. Stored by Start before the worker exists; emptied by the worker
// before it stores Idle; read by the clean-up hook of every environment.
std::atomic<napi_env> g_watchEnv{nullptr};

// The current window's notification registration; worker thread only.
HDEVNOTIFY g_devNotify = nullptr;

// Held by the worker around each call and the release of g_tsfn, by the
// worker when it marks Running, and by the clean-up hook that takes the
// function away. Once the hook has it, the worker has finished with the
// function, and never touches it again.
SRWLOCK g_tsfnLock = SRWLOCK_INIT;

class TsfnLock {
 public:
  TsfnLock() { AcquireSRWLockExclusive(&g_tsfnLock); }
  ~TsfnLock() { ReleaseSRWLockExclusive(&g_tsfnLock); }
  TsfnLock(const TsfnLock&) = delete;
  TsfnLock& operator=(const TsfnLock&) = delete;
};

// Ends the current watch's use of g_tsfn: releases it (if no clean-up hook
// took it) and empties it, with the watch's environment. Under the lock.
void ReleaseTsfnLocked() {
  if (g_tsfn != nullptr) {
    napi_release_threadsafe_function(g_tsfn, napi_tsfn_release);
  }
  g_tsfn = nullptr;
  g_watchEnv.store(nullptr, std::memory_order_release);
}

// ====== Window =============================================================

const char kClassName[] = "EVENT_HANDLER";

// {28D78FAD-5A12-11D1-AE5B-0000F803A8C2}: the USB printer interface class.
const GUID GUID_DEVINTERFACE_USBPRINT = {
    0x28d78fad,
    0x5a12,
    0x11d1,
    {0xae, 0x5b, 0x00, 0x00, 0xf8, 0x03, 0xa8, 0xc2}};

static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) == 32,
              "the filter is 32 bytes with an empty name");

// Worker thread: forwards one event, but only while Running; once the worker
// has seen Stopping nothing more reaches JavaScript. A refused call is
// dropped: the worker never waits for JavaScript. The function is gone when
// its environment's clean-up hook took it.
void NotifyDeviceChange() {
  if (StateOf(g_state.load(std::memory_order_acquire)) == Running) {
    TsfnLock lock;
    if (g_tsfn != nullptr) {
      napi_call_threadsafe_function(g_tsfn, nullptr, napi_tsfn_nonblocking);
    }
  }
}

// Worker thread, during CreateWindowExA, GetMessageA, DispatchMessageA and
// DestroyWindow.
LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam,
                            LPARAM lparam) {
  switch (message) {
    case WM_CREATE: {
      DEV_BROADCAST_DEVICEINTERFACE_A filter = {};
      filter.dbcc_size = sizeof(filter);
      filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
      filter.dbcc_classguid = GUID_DEVINTERFACE_USBPRINT;
      g_devNotify = RegisterDeviceNotificationA(hwnd, &filter,
                                                DEVICE_NOTIFY_WINDOW_HANDLE);
      // Without the registration the window is useless: destroying it now
      // makes CreateWindowExA return no window.
      if (g_devNotify == nullptr) DestroyWindow(hwnd);
      return 1;
    }
    case WM_DESTROY:
      PostQuitMessage(0);  // ends the worker's loop
      return 1;
    case WM_CLOSE:
      DestroyWindow(hwnd);  // from stop() or from anyone else alike
      return 1;
    case WM_DEVICECHANGE:
      // lParam is never read: any arrival or completed removal counts.
      if (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE) {
        NotifyDeviceChange();
      }
      return 1;
    default:
      return DefWindowProcA(hwnd, message, wparam, lparam);
  }
}

// ====== Worker =============================================================

// Worker thread, once its window exists; false when the environment of the
// watch has ended meanwhile and taken the function: nobody would ever stop
// such a watch. Only the worker leaves Starting, so the word cannot change
// between the load and the store.
bool MarkRunning() {
  TsfnLock lock;
  if (g_tsfn == nullptr) return false;
  uint32_t word = g_state.load(std::memory_order_relaxed);
  g_state.store(WithState(word, Running), std::memory_order_release);
  return true;
}

// Worker thread, last step. The release comes before Idle is visible, so a
// start() that sees Idle stores into an empty g_tsfn that nobody else reads.
void ReleaseWatcher() {
  {
    TsfnLock lock;
    ReleaseTsfnLocked();
  }
  // A stop may move Running to Stopping at this very moment: clear the
  // state bits whatever they are, keeping the watch's number.
  g_state.fetch_and(~kStateBits, std::memory_order_release);
}

// Worker thread: makes sure "EVENT_HANDLER" runs this image's WindowProc.
// The class is registered under the executable's instance, so it outlives
// the module: it may hold the procedure of another copy of this file, or of
// one that has been unloaded since (where other code may live now). Such a
// class is replaced while no window of it exists; while one does, this
// watch makes no window of it.
bool UseOurClass(HINSTANCE instance) {
  WNDCLASSA existing;
  if (GetClassInfoA(instance, kClassName, &existing)) {
    if (existing.lpfnWndProc == WindowProc) return true;
    if (!UnregisterClassA(kClassName, instance)) return false;
  }
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kClassName;
  // Fails when another copy registered its class in between.
  RegisterClassA(&windowClass);
  return GetClassInfoA(instance, kClassName, &existing) &&
         existing.lpfnWndProc == WindowProc;
}

// Thread pool, once a worker thread has exited: drops the reference that
// the worker held, after this callback has returned.
void CALLBACK ReleaseModuleAfterExit(PTP_CALLBACK_INSTANCE instance,
                                     void* thread, PTP_WAIT wait,
                                     TP_WAIT_RESULT) {
  CloseHandle(thread);
  CloseThreadpoolWait(wait);
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ReleaseModuleAfterExit),
                     &module);
  FreeLibraryWhenCallbackReturns(instance, module);
}

// Worker thread, last: after it returns, std::thread's and the run time's
// exit code still run in this module, so the reference is dropped by the
// thread pool once the thread has exited. If that cannot be arranged, the
// thread ends here and drops it on the way out, and std::thread's small
// record of the thread is lost.
void ReleaseModuleWhenDone(HMODULE module) {
  if (module == nullptr) return;  // Start could take no reference to drop
  HANDLE self = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(),
                      GetCurrentProcess(), &self, SYNCHRONIZE, FALSE, 0)) {
    PTP_WAIT wait = CreateThreadpoolWait(ReleaseModuleAfterExit, self, nullptr);
    if (wait != nullptr) {
      SetThreadpoolWait(wait, self, nullptr);
      return;
    }
    CloseHandle(self);
  }
  FreeLibraryAndExitThread(module, 0);
}

// The worker's whole life; it owns the window, the registration and, from
// its start, the thread-safe function. The window is destroyed on WM_CLOSE:
//   1. stop() (or another program) sends WM_CLOSE; WindowProc destroys the
//      window,
//   2. WM_DESTROY posts the quit message,
//   3. GetMessageA returns 0 and the loop ends (a foreign quit message or a
//      failing GetMessageA end it here too, with the window left to the
//      system, which destroys it when this thread ends),
//   4. the registration is undone,
//   5. ReleaseWatcher releases the thread-safe function and returns to Idle,
//   6. the module reference that Start took for this thread is let go.
void WatchThreadMain(HMODULE module) {
  // 1. Class and window belong to the host executable, not to this DLL.
  HINSTANCE instance = GetModuleHandleA(nullptr);

  // 2. From the second watch on the class exists and serves, if it is ours.
  // 3. WM_CREATE registers the notification while this runs.
  HWND hwnd = nullptr;
  if (UseOurClass(instance)) {
    hwnd = CreateWindowExA(0, kClassName, "", 0, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                           instance, nullptr);
  }
  g_hwnd.store(hwnd, std::memory_order_relaxed);  // published by MarkRunning

  if (hwnd != nullptr) {
    // 4.1 The loop is skipped for a watch whose environment has ended.
    if (MarkRunning()) {
      // 4.2 Messages sent from other threads and processes are handled
      //     inside GetMessageA, so events arrive only from here on.
      MSG msg;
      BOOL got;
      while ((got = GetMessageA(&msg, nullptr, 0, 0)) != 0 && got != -1) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
      }
    } else {
      DestroyWindow(hwnd);
    }
  }
  // 4.3 Also checked without a window, so that no registration can outlive
  //     a creation that failed after WM_CREATE.
  if (g_devNotify != nullptr) {
    UnregisterDeviceNotification(g_devNotify);
    g_devNotify = nullptr;
  }
  // 5.
  ReleaseWatcher();
  // 6.
  ReleaseModuleWhenDone(module);
}

// JavaScript thread. Throws std::system_error when no thread can be made.
// The thread holds this module loaded until it has exited; the reference is
// taken here, while the calling environment holds the module loaded.
void StartWatchThread() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCWSTR>(&WatchThreadMain), &module);
  try {
    std::thread(WatchThreadMain, module).detach();
  } catch (...) {
    FreeLibrary(module);
    throw;
  }
}

// JavaScript thread, after a watch moved from Running to Stopping.
void PostClose(HWND hwnd) { PostMessageA(hwnd, WM_CLOSE, 0, 0); }

// JavaScript thread: moves the watch that `word` (read with acquire) shows
// Running to Stopping and posts WM_CLOSE to its window. The window is read
// between the two: a worker stores it before Running, and the exchange
// fails if that watch has ended since (a newer watch has another number).
// Posted, never sent: stop() does not wait for the worker.
bool StopWatch(uint32_t word) {
  if (StateOf(word) != Running) return false;
  HWND hwnd = g_hwnd.load(std::memory_order_relaxed);
  if (!g_state.compare_exchange_strong(word, WithState(word, Stopping),
                                       std::memory_order_acq_rel)) {
    return false;
  }
  PostClose(hwnd);
  return true;
}

// ====== JavaScript side ====================================================

napi_value Boolean(napi_env env, bool value) {
  napi_value result = nullptr;
  napi_get_boolean(env, value, &result);
  return result;
}

napi_value Throw(napi_env env, const char* message) {
  napi_throw_error(env, nullptr, message);
  return Boolean(env, false);
}

// start(callback): true when the watch was Idle and has been started (its
// window may not exist yet), false when a watch exists already.
napi_value Start(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value callback = nullptr;
  if (napi_get_cb_info(env, info, &argc, &callback, nullptr, nullptr) !=
          napi_ok ||
      argc == 0) {
    return Throw(env, "Argument is required.");
  }
  napi_valuetype type;
  if (napi_typeof(env, callback, &type) != napi_ok || type != napi_function) {
    return Throw(env, "Argument must be a function.");
  }

  // Claiming Idle in one step keeps two environments from both starting a
  // watch; nothing reads g_tsfn until the worker that this call starts runs.
  uint32_t word = g_state.load(std::memory_order_acquire);
  uint32_t starting = WithState(word + (kStateBits + 1), Starting);
  if (StateOf(word) != Idle || !g_state.compare_exchange_strong(
                                   word, starting, std::memory_order_acquire)) {
    return Boolean(env, false);
  }
  g_watchEnv.store(env, std::memory_order_release);

  napi_value name = nullptr;
  napi_create_string_utf8(env, "", NAPI_AUTO_LENGTH, &name);
  if (napi_create_threadsafe_function(env, callback, nullptr, name, 0, 1,
                                      nullptr, nullptr, nullptr, nullptr,
                                      &g_tsfn) != napi_ok) {
    g_tsfn = nullptr;
    g_watchEnv.store(nullptr, std::memory_order_release);
    g_state.store(WithState(starting, Idle), std::memory_order_release);
    return Throw(env, "Internal error.");
  }

  try {
    StartWatchThread();
  } catch (...) {
    // No worker will ever own this watch: end it here as the worker would
    // have (release, empty, Idle), and report it. No exception may leave a
    // Node-API callback.
    ReleaseWatcher();
    return Throw(env, "Internal error.");
  }
  return Boolean(env, true);
}

// stop(): true when the watch was Running and has been told to end. Testing
// for Running and setting Stopping is one step, so a worker that ends on its
// own either left Idle already or stores Idle after us.
napi_value Stop(napi_env env, napi_callback_info) {
  return Boolean(env, StopWatch(g_state.load(std::memory_order_acquire)));
}

// How long an ending environment waits for its watch to end on its own.
constexpr ULONGLONG kEndWaitMs = 1000;

// JavaScript thread of an environment that is ending. Node frees the
// environment's thread-safe functions once its clean-up hooks have run,
// whatever their thread count, so the worker of a watch that this
// environment started must be done with its function before this returns.
// The watch is stopped, and usually ends within a moment. Another program
// can keep the window's thread busy for as long as it likes, though (sent
// messages come before the posted WM_CLOSE): then, at the deadline, the
// function is taken from the worker and released here. The worker, told to
// stop, ends later without it, and only then is the watch Idle.
void EndWatchOfEnvironment(void* arg) {
  napi_env env = static_cast<napi_env>(arg);
  ULONGLONG deadline = GetTickCount64() + kEndWaitMs;
  for (;;) {
    // The word first: if the watch it shows ends and another environment
    // starts the next, g_watchEnv names that one, or the exchange fails.
    uint32_t word = g_state.load(std::memory_order_acquire);
    if (StateOf(word) == Idle ||
        g_watchEnv.load(std::memory_order_acquire) != env) {
      return;
    }
    if (GetTickCount64() > deadline) break;
    StopWatch(word);
    Sleep(1);
  }
  uint32_t word;
  {
    TsfnLock lock;
    if (g_watchEnv.load(std::memory_order_relaxed) != env) return;
    ReleaseTsfnLocked();
    word = g_state.load(std::memory_order_acquire);
  }
  // A worker that reached Running before the hand-over is told to end;
  // one still Starting sees the function gone and makes no watch.
  StopWatch(word);
}

// Once per environment that requires the module. The first failing call
// ends it with no result; what was set stays set.
napi_value InitWatcherModule(napi_env env, napi_value exports) {
  // First, so that no start() of this environment can exist without it.
  // Every load has a napi_env of its own, so the hook is added once per env.
  napi_add_env_cleanup_hook(env, EndWatchOfEnvironment, env);
  napi_value fn;
  if (napi_create_function(env, "start", NAPI_AUTO_LENGTH, Start, nullptr,
                           &fn) != napi_ok ||
      napi_set_named_property(env, exports, "start", fn) != napi_ok ||
      napi_create_function(env, "stop", NAPI_AUTO_LENGTH, Stop, nullptr, &fn) !=
          napi_ok ||
      napi_set_named_property(env, exports, "stop", fn) != napi_ok) {
    return nullptr;
  }
  return exports;
}

napi_module watcherModule = {
    1,                  // nm_version
    0,                  // nm_flags
    __FILE__,           // nm_filename
    InitWatcherModule,  // nm_register_func
    "plugwatch",        // nm_modname
    nullptr,            // nm_priv
    {nullptr, nullptr, nullptr, nullptr},
};

// Runs on the loading thread while the DLL is attached, from the C run
// time's table of static initialisers.
void RegisterAddon() { napi_module_register(&watcherModule); }

}  // namespace

// The library's one export: the initialiser pointer itself, placed among the
// C run time's static initialisers (.CRT$XCU, between __xc_a and __xc_z).
extern "C" {
__declspec(dllexport) void (*_register_plugwatch_)(void)
    __attribute__((section(".CRT$XCU"), used)) = RegisterAddon;
}
