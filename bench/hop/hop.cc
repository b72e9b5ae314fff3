// Benchmark helper, not a deliverable: the bare cost of one hop from a
// waiting native thread to a JavaScript callback through a thread-safe
// function, to set beside the hot-plug watch's own latency.
//   start(callback)  starts the thread
//   ping()           wakes it; it makes one call of the thread-safe function
//   stop()           ends it (the thread releases the function)
#include <windows.h>

#include <node_api.h>

#include <atomic>
#include <thread>

namespace {

napi_threadsafe_function g_tsfn = nullptr;  // owned by the thread once started
HANDLE g_wake = nullptr;                    // auto-reset: one ping, one call
std::atomic<bool> g_stopping{false};

void HopThread(napi_threadsafe_function tsfn) {
  for (;;) {
    WaitForSingleObject(g_wake, INFINITE);
    if (g_stopping.load()) break;
    napi_call_threadsafe_function(tsfn, nullptr, napi_tsfn_nonblocking);
  }
  napi_release_threadsafe_function(tsfn, napi_tsfn_release);
}

napi_value Start(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value callback;
  napi_get_cb_info(env, info, &argc, &callback, nullptr, nullptr);
  napi_value name;
  napi_create_string_utf8(env, "hop", NAPI_AUTO_LENGTH, &name);
  if (napi_create_threadsafe_function(env, callback, nullptr, name, 0, 1,
                                      nullptr, nullptr, nullptr, nullptr,
                                      &g_tsfn) != napi_ok) {
    napi_throw_error(env, nullptr, "cannot create the thread-safe function");
    return nullptr;
  }
  if (g_wake == nullptr) g_wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  g_stopping = false;
  std::thread(HopThread, g_tsfn).detach();
  return nullptr;
}

napi_value Ping(napi_env, napi_callback_info) {
  SetEvent(g_wake);
  return nullptr;
}

napi_value Stop(napi_env, napi_callback_info) {
  g_stopping = true;
  SetEvent(g_wake);
  return nullptr;
}

napi_value Init(napi_env env, napi_value exports) {
  const struct {
    const char* name;
    napi_callback cb;
  } functions[] = {{"start", Start}, {"ping", Ping}, {"stop", Stop}};
  for (const auto& f : functions) {
    napi_value fn;
    napi_create_function(env, f.name, NAPI_AUTO_LENGTH, f.cb, nullptr, &fn);
    napi_set_named_property(env, exports, f.name, fn);
  }
  return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, Init)
