// luahost: drives a Lua 5.1 scripting-engine library from JavaScript.
//
// JavaScript gives the path of the engine library to `new`; each LuaObject
// loads that library, binds its 26 functions by name and, on its first
// dostring, creates a Lua state of its own. The module links no Lua code:
// every Lua call goes through the object's own function table. Everything
// runs on the JavaScript thread that calls in. The lock, the class reference
// and the published object/environment pair exist once per process.
//
// Two ways of unwinding meet here. Lua errors unwind with longjmp, which runs
// no C++ destructors; C++ exceptions must never unwind through the engine's
// C frames. So every function that Lua calls keeps its C++ work inside an
// inner scope (or a noexcept helper), and whatever may be live when a Lua
// error passes is plain data that is reclaimed elsewhere (PendingText).

#include <windows.h>

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// A worker that is being terminated refuses every Node-API call, throwing an
// exception included: node-addon-api then drops the exception it cannot
// throw, rather than let it leave the callback and end the whole process.
#define NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS
// Any other C++ exception that reaches a callback boundary (std::bad_alloc
// from a string the library makes, for one) becomes a JavaScript Error.
#define NODE_ADDON_API_CPP_EXCEPTIONS_ALL
#include <napi.h>

#include <new>
#include <string>
#include <utility>

#include "lauxlib.h"
#include "lua.h"

#ifdef LUAHOST_TEST_REFUSE_EXTERNAL_BUFFERS
// Test build: the host refuses external buffers, as one with V8's memory
// cage does, and counts the attempts in the process environment variable
// LUAHOST_EXTERNAL_ATTEMPTS, where a test can read them.
static napi_status RefuseExternalArraybuffer(napi_env, void*, size_t,
                                             napi_finalize, void*,
                                             napi_value*) {
  static unsigned attempts = 0;
  char text[16];
  wsprintfA(text, "%u", ++attempts);
  SetEnvironmentVariableA("LUAHOST_EXTERNAL_ATTEMPTS", text);
  return napi_no_external_buffers_allowed;
}
#define napi_create_external_arraybuffer RefuseExternalArraybuffer
#endif

namespace {

// {====================================================================
// Engine interface
// =====================================================================

// The five engine functions, in slot order.
struct EngineApi {
  int(__cdecl* mountROMFS)(const char* a, const char* b);
  int(__cdecl* umountROMFS)(const char* a);
  void* initVROOTUnicode;  // must exist; nothing calls it
  int(__cdecl* initVROOTUTF8)(const char* path);
  int(__cdecl* resetScore)();
};

// The twenty-one Lua 5.1 functions, in slot order.
struct LuaApi {
  void(__cdecl* lua_call)(lua_State* L, int nargs, int nresults);
  void(__cdecl* lua_close)(lua_State* L);
  void(__cdecl* lua_getfield)(lua_State* L, int idx, const char* k);
  int(__cdecl* lua_gettop)(lua_State* L);
  int(__cdecl* luaL_error)(lua_State* L, const char* fmt, ...);
  int(__cdecl* lua_next)(lua_State* L, int idx);
  int(__cdecl* lua_pcall)(lua_State* L, int nargs, int nresults, int errfunc);
  void(__cdecl* lua_pushinteger)(lua_State* L, lua_Integer n);
  void(__cdecl* lua_pushnil)(lua_State* L);
  void(__cdecl* lua_pushstring)(lua_State* L, const char* s);
  void(__cdecl* lua_pushvalue)(lua_State* L, int idx);
  void(__cdecl* lua_remove)(lua_State* L, int idx);
  void(__cdecl* lua_settop)(lua_State* L, int idx);
  int(__cdecl* lua_toboolean)(lua_State* L, int idx);
  const char*(__cdecl* lua_tolstring)(lua_State* L, int idx, size_t* len);
  lua_Number(__cdecl* lua_tonumber)(lua_State* L, int idx);
  int(__cdecl* lua_type)(lua_State* L, int idx);
  int(__cdecl* luaL_loadstring)(lua_State* L, const char* s);
  lua_State*(__cdecl* luaL_newstate)();
  void(__cdecl* luaL_openlibs)(lua_State* L);
  void(__cdecl* luaL_register)(lua_State* L, const char* libname,
                               const luaL_Reg* l);
};

struct Binding {
  const char* name;
  size_t offset;
};

#define ENGINE_SLOT(name) \
  { #name, offsetof(EngineApi, name) }
#define LUA_SLOT(name) \
  { #name, offsetof(LuaApi, name) }

// Lookup order. luaL_error has the fifth slot but is looked up after
// lua_type.
const Binding kEngineBindings[] = {
    ENGINE_SLOT(mountROMFS),       ENGINE_SLOT(umountROMFS),
    ENGINE_SLOT(initVROOTUnicode), ENGINE_SLOT(initVROOTUTF8),
    ENGINE_SLOT(resetScore),
};
const Binding kLuaBindings[] = {
    LUA_SLOT(lua_call),        LUA_SLOT(lua_close),
    LUA_SLOT(lua_getfield),    LUA_SLOT(lua_gettop),
    LUA_SLOT(lua_next),        LUA_SLOT(lua_pcall),
    LUA_SLOT(lua_pushinteger), LUA_SLOT(lua_pushnil),
    LUA_SLOT(lua_pushstring),  LUA_SLOT(lua_pushvalue),
    LUA_SLOT(lua_remove),      LUA_SLOT(lua_settop),
    LUA_SLOT(lua_toboolean),   LUA_SLOT(lua_tolstring),
    LUA_SLOT(lua_tonumber),    LUA_SLOT(lua_type),
    LUA_SLOT(luaL_error),      LUA_SLOT(luaL_loadstring),
    LUA_SLOT(luaL_newstate),   LUA_SLOT(luaL_openlibs),
    LUA_SLOT(luaL_register),
};

#undef ENGINE_SLOT
#undef LUA_SLOT

// Writes each slot as soon as it is looked up, a missing one included, and
// stops at the first missing name.
template <size_t N>
int BindTable(HMODULE library, void* table, const Binding (&bindings)[N]) {
  if (table == nullptr) return 0;
  for (const Binding& b : bindings) {
    FARPROC proc = GetProcAddress(library, b.name);
    memcpy(static_cast<char*>(table) + b.offset, &proc, sizeof proc);
    if (proc == nullptr) return 0;
  }
  return 1;
}

int BindEngineApi(HMODULE library, EngineApi* table) {
  return BindTable(library, table, kEngineBindings);
}

int BindLuaApi(HMODULE library, LuaApi* table) {
  return BindTable(library, table, kLuaBindings);
}

// [-1, +0, -]
inline void lua_pop1(const LuaApi& api, lua_State* L) { api.lua_settop(L, -2); }

// [-0, +1, e]
inline void GetGlobal(const LuaApi& api, lua_State* L, const char* name) {
  api.lua_getfield(L, LUA_GLOBALSINDEX, name);
}

// }====================================================================

// {====================================================================
// Texts that Lua errors may strand
// =====================================================================
//
// A text that is built while Lua code may raise (a script for the output
// bridge, a result of _luajs) lives on this list. Its owner frees it on the
// normal way out; when a Lua error unwinds the owner with longjmp instead,
// the text stays listed, and the dostring or conversion that regains control
// frees everything listed after it started (PendingMark). JavaScript thread
// only.

struct PendingText {
  PendingText* prev;
  PendingText* next;
  char* data;  // zero-terminated
  size_t length;
  size_t capacity;  // bytes allocated for data
};

PendingText* g_pendingTexts = nullptr;  // newest first

void ReleaseText(PendingText* text) {
  if (text == nullptr) return;
  if (text->prev != nullptr) text->prev->next = text->next;
  if (text->next != nullptr) text->next->prev = text->prev;
  if (g_pendingTexts == text) g_pendingTexts = text->next;
  free(text->data);
  free(text);
}

// A listed copy of `length` bytes of `s`, or null when memory is short.
PendingText* NewText(const char* s, size_t length) {
  PendingText* text = static_cast<PendingText*>(malloc(sizeof(PendingText)));
  if (text == nullptr) return nullptr;
  text->data = static_cast<char*>(malloc(length + 1));
  if (text->data == nullptr) {
    free(text);
    return nullptr;
  }
  memcpy(text->data, s, length);
  text->data[length] = '\0';
  text->length = length;
  text->capacity = length + 1;
  text->prev = nullptr;
  text->next = g_pendingTexts;
  if (g_pendingTexts != nullptr) g_pendingTexts->prev = text;
  g_pendingTexts = text;
  return text;
}

// Makes room for `extra` more bytes and the terminating zero. The block
// grows geometrically, so that a text built piece by piece costs time in
// proportion to its length, but never beyond `most` bytes unless needed;
// when memory is short it takes only what is needed.
bool ReserveText(PendingText* text, size_t extra, size_t most = SIZE_MAX) {
  if (extra > SIZE_MAX - 1 - text->length) return false;
  size_t needed = text->length + extra + 1;
  if (needed <= text->capacity) return true;
  size_t size = text->capacity <= SIZE_MAX / 2 ? text->capacity * 2 : needed;
  if (size > most) size = most;
  if (size < needed) size = needed;
  char* grown = static_cast<char*>(realloc(text->data, size));
  if (grown == nullptr && size != needed) {
    size = needed;
    grown = static_cast<char*>(realloc(text->data, size));
  }
  if (grown == nullptr) return false;
  text->data = grown;
  text->capacity = size;
  return true;
}

class PendingMark {
 public:
  PendingMark() : mark_(g_pendingTexts) {}
  ~PendingMark() {
    while (g_pendingTexts != nullptr && g_pendingTexts != mark_) {
      ReleaseText(g_pendingTexts);
    }
  }
  PendingMark(const PendingMark&) = delete;
  PendingMark& operator=(const PendingMark&) = delete;

 private:
  PendingText* mark_;
};

// }====================================================================

class LuaObject;

// {====================================================================
// Process-wide state
// =====================================================================

// Serialises chunks of all objects; a thread that holds it may enter again.
// Initialised once per process, never deleted.
CRITICAL_SECTION g_luaLock;
// Guards which environment holds the module (see g_ownerLoop).
CRITICAL_SECTION g_ownerLock;

// The object whose chunk runs and the environment of that dostring call.
// Written only by PublishGuard, while g_luaLock is held; read by the
// bridges on the thread that holds it. Null while no chunk runs.
LuaObject* g_currentObject = nullptr;
napi_env g_currentEnv = nullptr;

void InitLockOnce() {
  // A thread-safe static: workers may initialise at the same time.
  static const bool initialised =
      (InitializeCriticalSection(&g_luaLock),
       InitializeCriticalSection(&g_ownerLock), true);
  (void)initialised;
}

// The pair that an outer chunk on this thread had published, put back when
// the scope ends, exceptions included, so that the outer chunk keeps its
// output after a nested dostring. A nested dostring holds it until its own
// result is converted: Lua code that the conversion runs (a __gc finaliser,
// a hook) must find nothing published, or the bridges would use the outer
// object's engine functions on this object's state. A pair is published
// only by a frame that holds g_luaLock, and the outer frame holds it still.
class OuterPair {
 public:
  OuterPair() = default;
  ~OuterPair() {
    if (object_ == nullptr && env_ == nullptr) return;
    g_currentObject = object_;
    g_currentEnv = env_;
  }
  void Keep(LuaObject* object, napi_env env) {
    object_ = object;
    env_ = env;
  }
  OuterPair(const OuterPair&) = delete;
  OuterPair& operator=(const OuterPair&) = delete;

 private:
  LuaObject* object_ = nullptr;
  napi_env env_ = nullptr;
};

// Enters the lock and publishes a pair for the duration of a scope; on every
// way out, exceptions included, puts back the pair that was published
// before, or hands it to `outer` and withdraws, and leaves the lock.
class PublishGuard {
 public:
  PublishGuard(LuaObject* object, napi_env env, OuterPair* outer = nullptr)
      : outer_(outer) {
    EnterCriticalSection(&g_luaLock);
    savedObject_ = g_currentObject;
    savedEnv_ = g_currentEnv;
    g_currentObject = object;
    g_currentEnv = env;
  }
  ~PublishGuard() {
    if (outer_ != nullptr) {
      outer_->Keep(savedObject_, savedEnv_);
      g_currentObject = nullptr;
      g_currentEnv = nullptr;
    } else {
      g_currentObject = savedObject_;
      g_currentEnv = savedEnv_;
    }
    LeaveCriticalSection(&g_luaLock);
  }
  PublishGuard(const PublishGuard&) = delete;
  PublishGuard& operator=(const PublishGuard&) = delete;

 private:
  OuterPair* outer_;
  LuaObject* savedObject_;
  napi_env savedEnv_;
};

const char kStdoutPrefix[] =
    "(function() {  var args = [].slice.call(arguments);  var ipc = "
    "require('electron').ipcRenderer;  if(ipc != null) {  "
    "ipc.send('asynchronous-luastdout',args)  }})(";
const char kStderrPrefix[] =
    "(function() {  var args = [].slice.call(arguments);  var ipc = "
    "require('electron').ipcRenderer;  if(ipc != null) {  "
    "ipc.send('asynchronous-luastderr',args)  }})(";
const char kStdwarnPrefix[] =
    "(function() {  var args = [].slice.call(arguments);  var ipc = "
    "require('electron').ipcRenderer;  if(ipc != null) {  "
    "ipc.send('asynchronous-luastdwarn',args)  }})(";

const char kShutdownChunk[] = "do system.shutdown() end";

// Lua's own text for a failed allocation, which the bridges give too.
const char kNoMemory[] = "not enough memory";

// Registry keys of the module's private Lua-callable helpers, and the
// chunks that call them. The lookup happens inside the protected call too:
// a chunk could have given the registry a metatable that raises.
const char kReportKey[] = "luahost.report";
const char kWalkKey[] = "luahost.walk";
const char kCallReport[] = "local r, v = ... r['luahost.report'](v)";
const char kCallWalk[] = "local r, v = ... r['luahost.walk'](v)";

// [-0, +(0|1), -] Calls a private helper, through one of the chunks above,
// with the value at `index`, protected; on failure the error value is left
// on the stack. Returns the status.
int CallPrivate(const LuaApi& api, lua_State* L, const char* chunk, int index) {
  if (index < 0) index = api.lua_gettop(L) + index + 1;
  int status = api.luaL_loadstring(L, chunk);  // [+1]
  if (status != 0) return status;
  api.lua_pushvalue(L, LUA_REGISTRYINDEX);  // [+1]
  api.lua_pushvalue(L, index);              // [+1]
  return api.lua_pcall(L, 2, 0, 0);         // [-3, +(0|1)]
}

// Tables nested deeper than this many levels (the converted value being the
// first) convert to undefined: the walk of each level runs in a fresh C
// frame of the engine (which is what grants it stack room), and the engine
// allows 200 nested C calls in all.
constexpr int kMaxDepth = 100;
// Bounds the work of one conversion, since tables shared or contained more
// than once are expanded every time they are met.
constexpr size_t kMaxEntries = size_t(1) << 22;
// Bounds what one conversion makes, in bytes of the host's memory as
// measured in the 32-bit host: about 450 bytes for each ArrayBuffer besides
// its bytes, a JavaScript string up to two bytes for each byte of UTF-8, a
// property about 48. Such a host holds about 1.9 GB in all (four million
// one-byte strings end it), and V8 ends the process when it runs out; a
// quarter of that leaves room for the application.
constexpr size_t kMaxBytes = size_t(512) << 20;
constexpr size_t kEntryCost = 48;
constexpr size_t kTableCost = 64;
constexpr size_t kBufferCost = 448;
constexpr size_t kStringCost = 32;

// The most script text that one output call makes. Building, compiling and
// running a script takes the host about eight times its length; one script
// of 100 MiB ends a 32-bit host.
constexpr size_t kMaxOutputScript = size_t(16) << 20;

void Raise(Napi::Env env, int error) {
  Napi::Error::New(env, strerror(error)).ThrowAsJavaScriptException();
}

// The UTF-8 text of a string argument. In a 32-bit host a long text may
// find no room for its copy: that is an Error with the C run time's text
// for ENOMEM, not a std::bad_alloc, and the call changes nothing.
std::string Utf8Text(const Napi::Value& value) {
  try {
    return value.As<Napi::String>().Utf8Value();
  } catch (const std::bad_alloc&) {
    throw Napi::Error::New(value.Env(), strerror(ENOMEM));
  }
}

// The bridges run in the middle of the engine's frames and use the plain C
// interface of Node-API, which reports failures as statuses: node-addon-api
// ends the process when it cannot build an error object, as happens while
// a worker is being terminated.

// Takes over and clears a pending JavaScript exception, if there is one.
napi_value TakeException(napi_env env) noexcept {
  bool pending = false;
  napi_value exception = nullptr;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending ||
      napi_get_and_clear_last_exception(env, &exception) != napi_ok) {
    return nullptr;
  }
  return exception;
}

// A listed copy of a JavaScript string's UTF-8 text, or null: for a value
// that is no string, and for a copy that cannot be made, which sets
// `*noMemory` when given.
PendingText* CopyJsString(napi_env env, napi_value value,
                          bool* noMemory = nullptr) noexcept {
  napi_valuetype type;
  size_t length = 0;
  if (value == nullptr || napi_typeof(env, value, &type) != napi_ok ||
      type != napi_string ||
      napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) {
    return nullptr;
  }
  PendingText* text = NewText("", 0);
  if (text == nullptr || !ReserveText(text, length)) {
    ReleaseText(text);
    if (noMemory != nullptr) *noMemory = true;
    return nullptr;
  }
  napi_get_value_string_utf8(env, value, text->data, length + 1, &text->length);
  return text;
}

// Runs a zero-terminated script in the environment's global scope; null
// when it does not compile or throws (the exception is then pending).
napi_value RunScript(napi_env env, const char* source) noexcept {
  napi_value script;
  napi_value result;
  if (napi_create_string_utf8(env, source, NAPI_AUTO_LENGTH, &script) !=
          napi_ok ||
      napi_run_script(env, script, &result) != napi_ok) {
    return nullptr;
  }
  return result;
}

// Runs a script for its side effects. Whatever fails stays here: nothing is
// thrown and no JavaScript exception is left pending.
void RunScriptQuietly(napi_env env, const char* script) noexcept {
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return;
  RunScript(env, script);
  TakeException(env);
  napi_close_handle_scope(env, scope);
}

// }====================================================================

// {====================================================================
// The object
// =====================================================================

int LuaStdout(lua_State* L);
int LuaStderr(lua_State* L);
int LuaStdwarn(lua_State* L);
int LuaJs(lua_State* L);
int WalkTable(lua_State* L);
void ReportFailureRaw(napi_env env, const LuaApi& api, lua_State* L, int index);

const luaL_Reg luaFunctions[] = {
    {"_luastdout", LuaStdout},   {"_luastderr", LuaStderr},
    {"_luastdwarn", LuaStdwarn}, {"_luajs", LuaJs},
    {nullptr, nullptr},
};

// Kept in the registry, where chunks do not reach them by accident. The
// failure report is the stderr bridge, run protected with the error value
// as its only argument; its registry entry survives a chunk that replaced
// the global _luastderr.
const luaL_Reg privateFunctions[] = {
    {kReportKey, LuaStderr},
    {kWalkKey, WalkTable},
    {nullptr, nullptr},
};

// One conversion of a Lua value in progress. The walk of each table runs in
// WalkTable, a C function that the engine calls, so it finds its context
// here rather than in arguments.
struct Conversion {
  LuaObject* object;
  napi_env env;
  lua_State* L;
  int depth;
  size_t entries;
  size_t bytes;           // estimated, of what the conversion made so far
  bool stringsAsBuffers;  // for the table being walked
  napi_value result;      // the object that the last walk made
  bool failed;            // `error` holds why
  Napi::Error error;
};

Conversion* g_conversion = nullptr;  // innermost running conversion

class LuaObject : public Napi::ObjectWrap<LuaObject> {
 public:
  static void Init(Napi::Env env, Napi::Object exports);
  static Napi::Object NewInstance(Napi::Env env,
                                  const Napi::CallbackInfo& info);

  explicit LuaObject(const Napi::CallbackInfo& info);
  ~LuaObject() override;

  Napi::Value ToJsValue(Napi::Env env, int index, bool stringsAsBuffers);

  static Napi::FunctionReference constructor;

  EngineApi engineApi;
  LuaApi luaApi;
  HMODULE engineLibrary;
  lua_State* luaState;

 private:
  friend int WalkTable(lua_State* L);

  void Close(const Napi::CallbackInfo& info);
  void Mount(const Napi::CallbackInfo& info);
  void Umount(const Napi::CallbackInfo& info);
  void Vroot(const Napi::CallbackInfo& info);
  void Reset(const Napi::CallbackInfo& info);
  Napi::Value Dostring(const Napi::CallbackInfo& info);
  void Free(const Napi::CallbackInfo& info);

  bool CheckEngineCall(const Napi::CallbackInfo& info, size_t count);
  void CloseState();
  Napi::Value ConvertValue(Conversion& conversion, int index,
                           bool stringsAsBuffers);

  // Chunks, shutdown chunks and conversions of this object now running;
  // close and free refuse to pull the state or library from under them.
  int busy_ = 0;
};

Napi::FunctionReference LuaObject::constructor;

// Counts a use of the object's state for the duration of a scope.
class BusyGuard {
 public:
  explicit BusyGuard(int& busy) : busy_(busy) { ++busy_; }
  ~BusyGuard() { --busy_; }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  int& busy_;
};

// Which JavaScript environment holds the module. Workers initialise and end
// on threads of their own, so the claim, the release and every look from
// one environment at what another may be writing happen under
// g_ownerLock. Only the holder's own thread writes the class reference, so
// it reads the reference without the lock.
//
// The event loop tells the environment: Node gives every load of the module
// a napi_env of its own, and the loop, of which each environment (main or
// worker) has one, tells a repeated initialisation in the holding
// environment from a second environment.
uv_loop_s* g_ownerLoop = nullptr;
// Whether the holding environment refused an external buffer, as hosts with
// V8's memory cage do: its strings then go straight into buffers of its
// own, each copied once. The holder's thread only; reset at each claim.
bool g_externalBuffersRefused = false;

const char kInUse[] =
    "luahost is in use by another JavaScript environment of this process";

class OwnerGuard {
 public:
  OwnerGuard() { EnterCriticalSection(&g_ownerLock); }
  ~OwnerGuard() { LeaveCriticalSection(&g_ownerLock); }
  OwnerGuard(const OwnerGuard&) = delete;
  OwnerGuard& operator=(const OwnerGuard&) = delete;
};

// Whether another environment than the one of `loop` holds the module.
// Under g_ownerLock.
bool HeldElsewhere(uv_loop_s* loop) {
  return g_ownerLoop != nullptr && g_ownerLoop != loop;
}

// Whether the class reference is the calling environment's.
bool HoldsClass(Napi::Env env) {
  uv_loop_s* loop = nullptr;
  napi_status status = napi_get_uv_event_loop(env, &loop);
  NAPI_THROW_IF_FAILED(env, status, false);
  OwnerGuard guard;
  return !LuaObject::constructor.IsEmpty() && g_ownerLoop == loop;
}

// Clean-up hook of one initialisation; `arg` is a record of its own, so
// that no two hooks share an argument even when Node reuses the address of
// an ended environment.
void ReleaseClass(void* arg) {
  napi_env env = *static_cast<napi_env*>(arg);
  delete static_cast<napi_env*>(arg);
  OwnerGuard guard;
  // The initialisation that made the reference ends with its environment:
  // let a later environment take the module.
  if (!LuaObject::constructor.IsEmpty() &&
      napi_env(LuaObject::constructor.Env()) == env) {
    try {
      LuaObject::constructor.Reset();
    } catch (...) {
    }
    g_ownerLoop = nullptr;
  }
}

void LuaObject::Init(Napi::Env env, Napi::Object exports) {
  (void)exports;
  InitLockOnce();
  uv_loop_s* loop = nullptr;
  napi_status status = napi_get_uv_event_loop(env, &loop);
  NAPI_THROW_IF_FAILED_VOID(env, status);
  {
    // Refused before anything is made; checked again at the claim.
    OwnerGuard guard;
    if (HeldElsewhere(loop)) throw Napi::Error::New(env, kInUse);
  }
  Napi::Function cls = DefineClass(
      env, "LuaObject",
      {
          InstanceMethod("close", &LuaObject::Close, napi_default),
          InstanceMethod("mount", &LuaObject::Mount, napi_default),
          InstanceMethod("umount", &LuaObject::Umount, napi_default),
          InstanceMethod("vroot", &LuaObject::Vroot, napi_default),
          InstanceMethod("reset", &LuaObject::Reset, napi_default),
          InstanceMethod("dostring", &LuaObject::Dostring, napi_default),
          InstanceMethod("free", &LuaObject::Free, napi_default),
      });
  Napi::FunctionReference fresh = Napi::Persistent(cls);
  napi_env* hookArg = new napi_env(env);
  status = napi_add_env_cleanup_hook(env, ReleaseClass, hookArg);
  if (status != napi_ok) {
    delete hookArg;
    throw Napi::Error::New(env);
  }
  bool refused;
  {
    OwnerGuard guard;
    refused = HeldElsewhere(loop);
    if (!refused) {
      // Move assignment deletes an earlier reference first, through the
      // napi_env that made it: one of this environment's.
      constructor = std::move(fresh);
      constructor.SuppressDestruct();
      if (g_ownerLoop == nullptr) g_externalBuffersRefused = false;
      g_ownerLoop = loop;
    }
  }
  if (refused) {
    napi_remove_env_cleanup_hook(env, ReleaseClass, hookArg);
    delete hookArg;
    throw Napi::Error::New(env, kInUse);
  }
}

Napi::Object LuaObject::NewInstance(Napi::Env env,
                                    const Napi::CallbackInfo& info) {
  // Never another environment's reference: the check fails only in an
  // environment that is ending and has let the module go.
  if (info.Length() == 1 && info[0].Type() == napi_string && HoldsClass(env)) {
    return constructor.New({info[0]});
  }
  Raise(env, EINVAL);
  return Napi::Object::New(env);
}

LuaObject::LuaObject(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<LuaObject>(info),
      engineLibrary(nullptr),
      luaState(nullptr) {
  std::string text = Utf8Text(info[0]);
  int length = static_cast<int>(strlen(text.c_str()));
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), length, nullptr, 0);
  // Sized to the path, so that a path of MAX_PATH units or more is handed
  // to the loader whole instead of overrunning a fixed buffer.
  std::wstring path;
  try {
    path.assign(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  } catch (const std::bad_alloc&) {
    throw Napi::Error::New(info.Env(), strerror(ENOMEM));
  }
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), length, &path[0], n);
  }
  engineLibrary = LoadLibraryW(path.c_str());
  if (engineLibrary != nullptr) {
    if (BindEngineApi(engineLibrary, &engineApi) &&
        BindLuaApi(engineLibrary, &luaApi)) {
      return;
    }
    FreeLibrary(engineLibrary);
    engineLibrary = nullptr;
  }
  Raise(info.Env(), ENOENT);
}

LuaObject::~LuaObject() {
  // Without the library nothing of the engine may be called, not even to
  // close a state that free left behind.
  if (engineLibrary != nullptr) {
    if (luaState != nullptr) {
      PublishGuard unpublished(nullptr, nullptr);  // for the __gc finalisers
      luaApi.lua_close(luaState);
    }
    luaState = nullptr;
    FreeLibrary(engineLibrary);
    engineLibrary = nullptr;
  }
}

// The shutdown chunk runs with nothing published, also when close is called
// from JavaScript inside another object's chunk: its output is not sent, and
// no bridge can call one library's functions on another library's state.
void LuaObject::CloseState() {
  if (luaState == nullptr) return;
  if (engineLibrary == nullptr) {
    // The library is gone; the state cannot be touched, only forgotten.
    luaState = nullptr;
    return;
  }
  lua_State* L = luaState;
  {
    // lua_close runs the state's __gc finalisers: they too find nothing
    // published.
    BusyGuard busy(busy_);
    PublishGuard unpublished(nullptr, nullptr);
    if (luaApi.luaL_loadstring(L, kShutdownChunk) == 0) {
      luaApi.lua_pcall(L, 0, LUA_MULTRET, 0);
    }
    luaApi.lua_close(L);
  }
  luaState = nullptr;
}

void LuaObject::Close(const Napi::CallbackInfo& info) {
  if (info.Length() != 0 || busy_ != 0) {
    Raise(info.Env(), EINVAL);
    return;
  }
  CloseState();
}

void LuaObject::Free(const Napi::CallbackInfo& info) {
  if (busy_ != 0) {
    // Never unload under a running chunk.
    Raise(info.Env(), EINVAL);
    return;
  }
  if (info.Length() != 0) {
    Raise(info.Env(), EINVAL);
  } else {
    CloseState();
  }
  if (engineLibrary != nullptr) {
    FreeLibrary(engineLibrary);
    engineLibrary = nullptr;
  }
}

// The checks shared by mount, umount, vroot and reset, in their order:
// count, string types in index order, library.
bool LuaObject::CheckEngineCall(const Napi::CallbackInfo& info, size_t count) {
  bool ok = info.Length() == count;
  for (size_t i = 0; ok && i < count; ++i) ok = info[i].Type() == napi_string;
  ok = ok && engineLibrary != nullptr;
  if (!ok) Raise(info.Env(), EINVAL);
  return ok;
}

void LuaObject::Mount(const Napi::CallbackInfo& info) {
  if (!CheckEngineCall(info, 2)) return;
  std::string a = Utf8Text(info[0]);
  std::string b = Utf8Text(info[1]);
  if (engineApi.mountROMFS(a.c_str(), b.c_str()) != 0)
    Raise(info.Env(), ENOENT);
}

void LuaObject::Umount(const Napi::CallbackInfo& info) {
  if (!CheckEngineCall(info, 1)) return;
  std::string a = Utf8Text(info[0]);
  if (engineApi.umountROMFS(a.c_str()) != 0) Raise(info.Env(), ENOENT);
}

void LuaObject::Vroot(const Napi::CallbackInfo& info) {
  if (!CheckEngineCall(info, 1)) return;
  std::string path = Utf8Text(info[0]);
  engineApi.initVROOTUTF8(path.c_str());
}

void LuaObject::Reset(const Napi::CallbackInfo& info) {
  if (!CheckEngineCall(info, 0)) return;
  engineApi.resetScore();
}

// Sets the stack of a state back to a level on every way out.
class StackLevel {
 public:
  StackLevel(const LuaApi& api, lua_State* L, int level)
      : api_(api), L_(L), level_(level) {}
  ~StackLevel() { api_.lua_settop(L_, level_); }
  StackLevel(const StackLevel&) = delete;
  StackLevel& operator=(const StackLevel&) = delete;

 private:
  const LuaApi& api_;
  lua_State* L_;
  int level_;
};

// Opening a state allocates (the engine's libraries, the registrations),
// and a memory error outside a protected call would end the process. So the
// only unprotected step is one entry in the fresh registry: OpenState, which
// the chunk below takes out again and calls inside lua_pcall.
const char kOpenKey[] = "luahost.open";
const char kCallOpen[] =
    "local r = ... local open = r['luahost.open'] r['luahost.open'] = nil "
    "return open()";

// The functions of the engine whose state OpenState is opening.
const LuaApi* g_openingApi = nullptr;

// Lua-callable: opens the libraries, registers the bridges in _G and the
// private helpers in the registry, and returns the global table.
int OpenState(lua_State* L) {
  const LuaApi* api = g_openingApi;
  if (api == nullptr) return 0;
  api->luaL_openlibs(L);
  api->luaL_register(L, "_G", luaFunctions);  // [+1] the global table
  api->lua_pushvalue(L, LUA_REGISTRYINDEX);
  api->luaL_register(L, nullptr, privateFunctions);
  lua_pop1(*api, L);
  return 1;
}

const luaL_Reg openFunctions[] = {
    {kOpenKey, OpenState},
    {nullptr, nullptr},
};

// A new, opened state that holds the global table as its one value; null
// when none could be made, a state that failed while opening being closed
// again.
lua_State* NewState(const LuaApi& api) {
  lua_State* L = api.luaL_newstate();
  if (L == nullptr) return nullptr;
  api.lua_pushvalue(L, LUA_REGISTRYINDEX);
  api.luaL_register(L, nullptr, openFunctions);
  api.lua_settop(L, 0);
  const LuaApi* outer = g_openingApi;
  g_openingApi = &api;
  int status = api.luaL_loadstring(L, kCallOpen);
  if (status == 0) {
    api.lua_pushvalue(L, LUA_REGISTRYINDEX);
    status = api.lua_pcall(L, 1, 1, 0);  // [-2, +1] the global table
  }
  g_openingApi = outer;
  if (status != 0) {
    api.lua_close(L);
    return nullptr;
  }
  return L;
}

Napi::Value LuaObject::Dostring(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (engineLibrary == nullptr) {
    Raise(env, EINVAL);
    return env.Null();
  }
  if (luaState == nullptr) {
    luaState = NewState(luaApi);
    if (luaState == nullptr) {
      Raise(env, ENODEV);
      return env.Null();
    }
  }
  if (info.Length() != 1 || info[0].Type() != napi_string) {
    Raise(env, EINVAL);
    return env.Null();
  }

  lua_State* L = luaState;
  BusyGuard busy(busy_);
  PendingMark mark;
  OuterPair outer;  // back only after the result has converted
  int top;
  bool failed;
  {
    PublishGuard publish(this, env, &outer);
    std::string chunk = Utf8Text(info[0]);
    top = luaApi.lua_gettop(L);
    int status = luaApi.luaL_loadstring(L, chunk.c_str());
    if (status == 0) status = luaApi.lua_pcall(L, 0, LUA_MULTRET, 0);
    failed = status != 0;
    if (failed) {
      // Keep only the error value above the saved level: what lies below
      // belongs to the frames that called us.
      while (luaApi.lua_gettop(L) > top + 1) luaApi.lua_remove(L, -2);
      // The report calls Lua's tostring and string.format, which a chunk
      // may have broken, so it runs protected.
      if (CallPrivate(luaApi, L, kCallReport, -1) != 0) {
        luaApi.lua_settop(L, top + 1);  // drop the report's own error
        ReportFailureRaw(env, luaApi, L, top + 1);
      }
    }
  }

  StackLevel restore(luaApi, L, top);
  if (failed || luaApi.lua_gettop(L) <= top) return Napi::Value();
  // Only the last result counts; dropping the others first gives the
  // conversion its room on the stack.
  while (luaApi.lua_gettop(L) > top + 1) luaApi.lua_remove(L, -2);
  return ToJsValue(env, -1, true);
}

// }====================================================================

// {====================================================================
// Lua to JavaScript
// =====================================================================

void FreeBufferCopy(napi_env env, void* data, void* hint) {
  (void)env;
  (void)hint;
  free(data);
}

// A fresh copy of the bytes as an ArrayBuffer that owns it.
Napi::Value CopyToArrayBuffer(Napi::Env env, const char* p, size_t len) {
  napi_value buffer;
  napi_status status;
  if (!g_externalBuffersRefused) {
    void* block = malloc(len != 0 ? len : 1);
    if (block == nullptr) throw Napi::Error::New(env, strerror(ENOMEM));
    memcpy(block, p, len);
    status = napi_create_external_arraybuffer(env, block, len, FreeBufferCopy,
                                              nullptr, &buffer);
    if (status == napi_ok) return Napi::Value(env, buffer);
    free(block);
    if (status != napi_no_external_buffers_allowed) throw Napi::Error::New(env);
    g_externalBuffersRefused = true;
  }
  // Hosts that forbid external buffers get a buffer of their own.
  void* data = nullptr;
  status = napi_create_arraybuffer(env, len, &data, &buffer);
  NAPI_THROW_IF_FAILED(env, status, Napi::Value());
  if (len != 0) memcpy(data, p, len);
  return Napi::Value(env, buffer);
}

// Counts what a converted value costs the host; beyond the bound the
// conversion stops.
void Charge(Conversion& conversion, size_t cost) {
  if (cost > kMaxBytes - conversion.bytes) {
    throw Napi::Error::New(conversion.env, "Lua value too large to convert");
  }
  conversion.bytes += cost;
}

// What a converted string costs the host: an ArrayBuffer over a copy of
// its bytes, or a JavaScript string of up to two bytes for each of them.
size_t StringCost(size_t len, bool asBuffer) {
  if (len > kMaxBytes) return SIZE_MAX;
  return asBuffer ? kBufferCost + len : kStringCost + 2 * len;
}

// [-0, +0, -] Converts the value at `index`; tables are walked by
// WalkTable in a frame of their own.
Napi::Value LuaObject::ConvertValue(Conversion& conversion, int index,
                                    bool stringsAsBuffers) {
  Napi::Env env(conversion.env);
  lua_State* L = conversion.L;
  switch (luaApi.lua_type(L, index)) {
    case LUA_TBOOLEAN:
      return Napi::Boolean::New(env, luaApi.lua_toboolean(L, index) != 0);
    case LUA_TNUMBER: {
      double d = luaApi.lua_tonumber(L, index);
      // NaN fails both tests; -0 truncates to +0.
      int32_t n = (d > -2147483649.0 && d < 2147483648.0)
                      ? static_cast<int32_t>(d)
                      : INT32_MIN;
      return Napi::Number::New(env, n);
    }
    case LUA_TSTRING: {
      size_t len = 0;
      const char* p = luaApi.lua_tolstring(L, index, &len);
      Charge(conversion, StringCost(len, stringsAsBuffers));
      if (stringsAsBuffers) return CopyToArrayBuffer(env, p, len);
      return Napi::String::New(env, p, len);
    }
    case LUA_TTABLE: {
      if (conversion.depth >= kMaxDepth) return env.Undefined();
      Charge(conversion, kTableCost);
      luaApi.lua_getfield(L, LUA_REGISTRYINDEX, kWalkKey);     // [+1]
      luaApi.lua_pushvalue(L, index < 0 ? index - 1 : index);  // [+1]
      bool outer = conversion.stringsAsBuffers;
      conversion.stringsAsBuffers = stringsAsBuffers;
      ++conversion.depth;
      luaApi.lua_call(L, 1, 0);  // [-2] may raise: unwinds to ToJsValue
      --conversion.depth;
      conversion.stringsAsBuffers = outer;
      return Napi::Value(env, conversion.result);
    }
    default:
      return env.Undefined();
  }
}

// [-0, +0, -] The JavaScript form of the value at `index`. A table is
// walked inside a protected call, so that an engine error during the walk
// (a table changed under it by re-entered JavaScript, for one) comes back
// as a thrown JavaScript error.
Napi::Value LuaObject::ToJsValue(Napi::Env env, int index,
                                 bool stringsAsBuffers) {
  lua_State* L = luaState;
  if (luaApi.lua_type(L, index) != LUA_TTABLE) {
    Conversion plain{this,  env,          L, 0, 0, 0, stringsAsBuffers, nullptr,
                     false, Napi::Error()};
    return ConvertValue(plain, index, stringsAsBuffers);
  }
  BusyGuard busy(busy_);
  PendingMark mark;
  // The walk of the table itself is the first level.
  Conversion conversion{
      this, env, L, 1, 0, 0, stringsAsBuffers, nullptr, false, Napi::Error()};
  Conversion* outer = g_conversion;
  g_conversion = &conversion;
  int level = luaApi.lua_gettop(L);
  int status = CallPrivate(luaApi, L, kCallWalk, index);
  g_conversion = outer;
  std::string message;
  if (status != 0) {
    const char* text = luaApi.lua_tolstring(L, -1, nullptr);
    if (text != nullptr) message = text;
  }
  luaApi.lua_settop(L, level);
  if (conversion.failed) throw std::move(conversion.error);
  if (status != 0)
    throw Napi::Error::New(
        env, message.empty() ? "Lua value could not be converted" : message);
  return Napi::Value(env, conversion.result);
}

// Lua-callable: walks the table given as its argument into a new object and
// leaves that object in the running conversion. C++ failures are kept in
// the conversion and raised as a Lua error only after every C++ owner of
// this frame is gone.
int WalkTable(lua_State* L) {
  Conversion* conversion = g_conversion;
  if (conversion == nullptr || conversion->L != L) return 0;
  LuaObject* object = conversion->object;
  const LuaApi& api = object->luaApi;
  // Lua code can reach this function through the registry; it walks only
  // what a conversion hands it.
  if (api.lua_type(L, 1) != LUA_TTABLE) return 0;
  bool stringsAsBuffers = conversion->stringsAsBuffers;
  bool failed = false;  // with `error` set, or memory ran out
  try {
    Napi::Env env(conversion->env);
    Napi::Object result = Napi::Object::New(env);
    api.lua_pushnil(L);           // [+1] first key
    while (api.lua_next(L, 1)) {  // [-1, +2] key, value
      if (++conversion->entries > kMaxEntries) {
        throw Napi::Error::New(env, "Lua value too large to convert");
      }
      Charge(*conversion, kEntryCost);
      Napi::Value key = object->ConvertValue(*conversion, -2, false);
      Napi::Value value =
          object->ConvertValue(*conversion, -1, stringsAsBuffers);
      result.Set(key, value);
      lua_pop1(api, L);  // [-1] keep the key for lua_next
    }
    conversion->result = result;
  } catch (Napi::Error& e) {
    // Moved, not copied: a copy makes Node-API calls, which may run
    // JavaScript or throw again, here in the engine's frames.
    conversion->error = std::move(e);
    conversion->failed = true;
    failed = true;
  } catch (...) {
    failed = true;
  }
  // No Node-API call here: whatever it threw would unwind through the
  // engine. Without a kept error, ToJsValue reports this message.
  if (failed) return api.luaL_error(L, "%s", strerror(ENOMEM));
  return 0;
}

// }====================================================================

// {====================================================================
// Lua-callable bridges
// =====================================================================
//
// Nothing C++ unwinds through the engine's frames: the bridges catch every
// exception in inner scopes, and luaL_error runs only once every C++ owner
// in scope is gone.

// Appends a text that Lua's %q made, followed by a comma, leaving room for
// the closing parenthesis within the bound of one script. %q writes a
// newline as a backslash and a real newline, which a JavaScript string
// literal would read as a line continuation and drop; it becomes \n.
bool AppendQuoted(PendingText* text, const char* q) {
  size_t length = strlen(q);
  if (length + 2 > kMaxOutputScript - text->length) return false;
  if (!ReserveText(text, length + 2, kMaxOutputScript + 1)) return false;
  char* out = text->data + text->length;
  for (size_t i = 0; i < length; ++i) {
    if (q[i] == '\\' && i + 1 < length) {
      *out++ = '\\';
      *out++ = q[i + 1] == '\n' ? 'n' : q[i + 1];
      ++i;
    } else {
      *out++ = q[i];
    }
  }
  *out++ = ',';
  *out = '\0';
  text->length = static_cast<size_t>(out - text->data);
  return true;
}

// Builds "prefix(quoted args...,)" from every value on the stack of L, each
// through the state's own tostring and string.format("%q"), and runs it in
// the published environment. Returns no Lua results. A script that memory
// cannot hold, or one beyond kMaxOutputScript, raises "not enough memory"
// in the calling chunk and sends nothing.
int SendLuaOutput(lua_State* L, const char* prefix) {
  LuaObject* object = g_currentObject;
  napi_env env = g_currentEnv;
  if (object == nullptr || env == nullptr) return 0;
  const LuaApi& api = object->luaApi;
  PendingText* text = NewText(prefix, strlen(prefix));
  if (text == nullptr) return api.luaL_error(L, "%s", kNoMemory);
  int n = api.lua_gettop(L);
  for (int i = 1; i <= n; ++i) {
    GetGlobal(api, L, "string");        // [+1]
    api.lua_getfield(L, -1, "format");  // [+1]
    api.lua_remove(L, -2);              // [-1] string.format stays
    api.lua_pushstring(L, "%q");        // [+1]
    GetGlobal(api, L, "tostring");      // [+1]
    api.lua_pushvalue(L, i);            // [+1]
    api.lua_call(L, 1, 1);              // [-2, +1] tostring(arg)
    api.lua_call(L, 2, 1);              // [-3, +1] the quoted text
    const char* q = api.lua_tolstring(L, -1, nullptr);
    if (q == nullptr) {
      ReleaseText(text);
      return api.luaL_error(L, "'tostring' must return a string to 'print'");
    }
    if (!AppendQuoted(text, q)) {
      ReleaseText(text);
      return api.luaL_error(L, "%s", kNoMemory);
    }
    lua_pop1(api, L);  // [-1]
  }
  if (!ReserveText(text, 1, kMaxOutputScript + 1)) {
    ReleaseText(text);
    return api.luaL_error(L, "%s", kNoMemory);
  }
  text->data[text->length++] = ')';
  text->data[text->length] = '\0';
  RunScriptQuietly(env, text->data);
  ReleaseText(text);
  return 0;
}

int LuaStdout(lua_State* L) { return SendLuaOutput(L, kStdoutPrefix); }
int LuaStderr(lua_State* L) { return SendLuaOutput(L, kStderrPrefix); }
int LuaStdwarn(lua_State* L) { return SendLuaOutput(L, kStdwarnPrefix); }

// A JavaScript string literal holding exactly the given bytes.
void AppendJsLiteral(std::string& out, const char* p, size_t len) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// The failure report when the state's own tostring or string.format could
// not format the error value: a string error value is still sent, quoted
// here, so that the failure is not lost.
void ReportFailureRaw(napi_env env, const LuaApi& api, lua_State* L,
                      int index) {
  if (api.lua_type(L, index) != LUA_TSTRING) return;
  size_t len = 0;
  const char* p = api.lua_tolstring(L, index, &len);
  // An error value too large for one script is dropped.
  if (len > kMaxOutputScript) return;
  try {
    std::string script = kStderrPrefix;
    AppendJsLiteral(script, p, len);
    script += ",)";
    if (script.size() > kMaxOutputScript) return;
    RunScriptQuietly(env, script.c_str());
  } catch (...) {
  }
}

// Lua-callable: evaluates argument 1 as JavaScript in the published
// environment (Data: results nil/1025, nil/22/message, text-or-nil/0).
struct Evaluation {
  int status;         // 0 evaluated, 22 failed
  PendingText* text;  // the string value or the message; null for nil
  bool noMemory;      // a failure that is no exception: the copy failed
};

// The text of the `message` property of a thrown value, when that is a
// string; an empty text otherwise (a thrown string or number included).
PendingText* ExceptionMessage(napi_env env, napi_value exception) noexcept {
  napi_valuetype type;
  napi_value message = nullptr;
  PendingText* text = nullptr;
  if (exception != nullptr && napi_typeof(env, exception, &type) == napi_ok &&
      (type == napi_object || type == napi_function) &&
      napi_get_named_property(env, exception, "message", &message) == napi_ok) {
    text = CopyJsString(env, message);
  }
  TakeException(env);  // from a throwing getter
  return text != nullptr ? text : NewText("", 0);
}

Evaluation Evaluate(napi_env env, const char* source) noexcept {
  Evaluation outcome{0, nullptr, false};
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) != napi_ok) {
    return {22, NewText("", 0), false};
  }
  napi_value value = RunScript(env, source);
  napi_valuetype type;
  if (value != nullptr && napi_typeof(env, value, &type) == napi_ok &&
      type == napi_function) {
    napi_value receiver;
    napi_value result;
    bool called = napi_get_undefined(env, &receiver) == napi_ok &&
                  napi_call_function(env, receiver, value, 0, nullptr,
                                     &result) == napi_ok;
    value = called ? result : nullptr;
  }
  if (value == nullptr) {
    outcome.status = 22;
    outcome.text = ExceptionMessage(env, TakeException(env));
  } else {
    // A string whose copy cannot be made is a failure, not "no string".
    outcome.text = CopyJsString(env, value, &outcome.noMemory);
    if (outcome.noMemory) outcome.status = 22;
  }
  TakeException(env);
  napi_close_handle_scope(env, scope);
  return outcome;
}

int LuaJs(lua_State* L) {
  LuaObject* object = g_currentObject;
  napi_env env = g_currentEnv;
  if (object == nullptr || env == nullptr) return 0;
  const LuaApi& api = object->luaApi;
  const char* source = api.lua_tolstring(L, 1, nullptr);
  if (source == nullptr) {
    api.lua_pushnil(L);
    api.lua_pushinteger(L, 1025);
    return 2;
  }
  Evaluation outcome = Evaluate(env, source);
  if (outcome.status == 0) {
    if (outcome.text != nullptr) {
      api.lua_pushstring(L, outcome.text->data);
    } else {
      api.lua_pushnil(L);
    }
    ReleaseText(outcome.text);
    api.lua_pushinteger(L, 0);
    return 2;
  }
  api.lua_pushnil(L);
  api.lua_pushinteger(L, 22);
  const char* message = outcome.noMemory ? kNoMemory : "";
  if (outcome.text != nullptr) message = outcome.text->data;
  api.lua_pushstring(L, message);
  ReleaseText(outcome.text);
  return 3;
}

// }====================================================================

// {====================================================================
// Module entry
// =====================================================================

Napi::Value CreateObject(const Napi::CallbackInfo& info) {
  return LuaObject::NewInstance(info.Env(), info);
}

Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  LuaObject::Init(env, exports);
  Napi::String key = Napi::String::New(env, "new");
  Napi::Function create = Napi::Function::New(env, CreateObject);
  exports.Set(key, create);
  return exports;
}

napi_value RegisterModuleEntry(napi_env env, napi_value exports) {
  return Napi::RegisterModule(env, exports, InitModule);
}

napi_module g_module = {
    1, 0, __FILE__, RegisterModuleEntry, "luahost", nullptr, {nullptr},
};

void RegisterAddon() { napi_module_register(&g_module); }

}  // namespace

// Run by the C run time among the static initialisers while the library is
// attached; the library's only export.
extern "C" {
__declspec(dllexport) void (*_register_luahost_)(void)
    __attribute__((section(".CRT$XCU"), used)) = RegisterAddon;
}
