/*
 * Finds the sqlite-vec library and registers its entry point as an SQLite auto extension, so
 * connections opened afterwards get its functions. The path is worked out, loaded and registered
 * once per process, and later calls return that first outcome.
 */
#include "orvel/store/vector_extension.h"

#include <dlfcn.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "engine/engine_log.h"

namespace orvel::store {

namespace {

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path{} : exe.parent_path();
}

}  // namespace

std::string vector_extension_path() {
  // An override is returned without checking that the file exists, so a wrong one shows up as a
  // load error. Set but empty counts as unset.
  if (const char* env = std::getenv("ORVEL_SQLITE_VEC"); env != nullptr && *env != '\0') return env;
  auto beside = executable_dir() / "vec0.so";
  std::error_code ec;
  if (std::filesystem::exists(beside, ec)) return beside.string();
  return ORVEL_SQLITE_VEC_PATH;
}

std::expected<void, std::string> register_vector_extension() {
  // The handle stays open for the life of the process: registered connections call into it.
  static std::once_flag once;
  // Starts out as success, and only a failing step overwrites it. A failure is kept too: call_once
  // does not run the block again.
  static std::expected<void, std::string> outcome;
  std::call_once(once, [] {
    detail::install_engine_log();
    std::string path = vector_extension_path();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      outcome = std::unexpected("cannot load " + path + ": " + (why ? why : "unknown error"));
      return;
    }
    void* init = ::dlsym(handle, "sqlite3_vec_init");
    if (init == nullptr) {
      outcome = std::unexpected("no sqlite3_vec_init in " + path);
      return;
    }
    int rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(init));
    if (rc != SQLITE_OK)
      outcome = std::unexpected(std::string("sqlite3_auto_extension: ") + sqlite3_errstr(rc));
  });
  return outcome;
}

}  // namespace orvel::store
