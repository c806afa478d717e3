// The file chooser: one thread per open chooser, which waits for the dialog
// and leaves its outcome for the frame loop to take.
#include "platform/display/file_chooser.h"

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <commdlg.h>
#include <objbase.h>
#else
#include <dbus/dbus.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;
#endif

namespace {

constexpr const char* kChooserTitle = "Open a sound";

std::mutex lock;
bool chooserOpen = false;                     // under lock
std::optional<ChooserOutcome> outcome;   // under lock

void Finish(ChooserOutcome result) {
  std::lock_guard<std::mutex> hold(lock);
  outcome = std::move(result);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

#ifdef _WIN32

ChooserOutcome RunChooser() {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  wchar_t file[32768] = L"";
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.lpstrFilter =
      L"Sounds\0*.wav;*.flac;*.ogg;*.oga;*.opus;*.mp3;*.aif;*.aiff;*.au;*.caf;*.w64\0All files\0*.*\0";
  dialog.lpstrFile = file;
  dialog.nMaxFile = static_cast<DWORD>(std::size(file));
  dialog.lpstrTitle = L"Open a sound";
  dialog.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
  ChooserOutcome result;
  if (GetOpenFileNameW(&dialog) != 0) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, file, -1, nullptr, 0, nullptr, nullptr);
    if (bytes > 1) {
      std::string path(static_cast<size_t>(bytes), '\0');
      WideCharToMultiByte(CP_UTF8, 0, file, -1, path.data(), bytes, nullptr, nullptr);
      path.resize(static_cast<size_t>(bytes - 1));
      result.kind = ChooserOutcome::Kind::Chosen;
      result.path = std::move(path);
    }
  } else if (CommDlgExtendedError() != 0) {
    result.kind = ChooserOutcome::Kind::NoChooser;
    result.reason = "the Open dialog failed (error " + std::to_string(CommDlgExtendedError()) + ")";
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return result;
}

#else

// The chooser process, when one runs: ended with the program.
std::atomic<pid_t> child{0};

enum class Tried { Answered, Absent };

// ---- The desktop portal -------------------------------------------------

// A session bus to talk to: named in the environment, or the usual socket
// in the runtime folder. Without either, libdbus would try to start a bus
// of its own, which no portal listens on.
bool SessionBusNamed() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  return stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

struct BusClose {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// "uris" out of the Response's results (a{sv}): the first one.
std::optional<std::string> FirstUri(DBusMessageIter* results) {
  if (dbus_message_iter_get_arg_type(results) != DBUS_TYPE_ARRAY) return std::nullopt;
  DBusMessageIter entries;
  dbus_message_iter_recurse(results, &entries);
  for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&entries)) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&entries, &entry);
    if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
    const char* key = nullptr;
    dbus_message_iter_get_basic(&entry, &key);
    if (key == nullptr || std::strcmp(key, "uris") != 0 || !dbus_message_iter_next(&entry)) continue;
    if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT) continue;
    DBusMessageIter value;
    dbus_message_iter_recurse(&entry, &value);
    if (dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_ARRAY) continue;
    DBusMessageIter uris;
    dbus_message_iter_recurse(&value, &uris);
    if (dbus_message_iter_get_arg_type(&uris) != DBUS_TYPE_STRING) continue;
    const char* uri = nullptr;
    dbus_message_iter_get_basic(&uris, &uri);
    if (uri != nullptr) return std::string(uri);
  }
  return std::nullopt;
}

// The request's object path as the portal will name it, so the match for
// its answer is in place before the call (the answer may come at once).
std::string RequestPath(DBusConnection* bus, const std::string& token) {
  std::string sender = dbus_bus_get_unique_name(bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

std::string ResponseMatch(const std::string& path) {
  return "type='signal',interface='org.freedesktop.portal.Request',member='Response',path='" + path + "'";
}

Tried TryPortal(ChooserOutcome* result) {
  if (!SessionBusNamed()) return Tried::Absent;
  DBusError error;
  dbus_error_init(&error);
  std::unique_ptr<DBusConnection, BusClose> bus(dbus_bus_get_private(DBUS_BUS_SESSION, &error));
  if (!bus) {
    dbus_error_free(&error);
    return Tried::Absent;
  }
  dbus_connection_set_exit_on_disconnect(bus.get(), FALSE);
  static std::atomic<int> serial{0};
  const std::string token = "timestretch" + std::to_string(getpid()) + "_" + std::to_string(++serial);
  std::string path = RequestPath(bus.get(), token);
  dbus_bus_add_match(bus.get(), ResponseMatch(path).c_str(), nullptr);

  Message call(dbus_message_new_method_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                            "org.freedesktop.portal.FileChooser", "OpenFile"));
  if (!call) return Tried::Absent;
  {
    DBusMessageIter args, options, entry, variant;
    const char* parent = "";
    const char* title = kChooserTitle;
    const char* key = "handle_token";
    const char* value = token.c_str();
    dbus_message_iter_init_append(call.get(), &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &parent);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &title);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &options);
    dbus_message_iter_open_container(&options, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &value);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&options, &entry);
    dbus_message_iter_close_container(&args, &options);
  }
  // No portal (or one without a file chooser) answers with an error soon.
  Message reply(dbus_connection_send_with_reply_and_block(bus.get(), call.get(), 10000, &error));
  if (!reply) {
    dbus_error_free(&error);
    return Tried::Absent;
  }
  const char* handle = nullptr;
  if (dbus_message_get_args(reply.get(), &error, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID) &&
      handle != nullptr && path != handle) {
    // An older portal names the request itself.
    dbus_bus_remove_match(bus.get(), ResponseMatch(path).c_str(), nullptr);
    path = handle;
    dbus_bus_add_match(bus.get(), ResponseMatch(path).c_str(), nullptr);
  }
  dbus_error_free(&error);
  // The dialog is open: wait for its one answer, however long the user takes.
  while (dbus_connection_read_write(bus.get(), 500)) {
    for (;;) {
      Message message(dbus_connection_pop_message(bus.get()));
      if (!message) break;
      if (!dbus_message_is_signal(message.get(), "org.freedesktop.portal.Request", "Response")) continue;
      const char* from = dbus_message_get_path(message.get());
      if (from == nullptr || path != from) continue;
      DBusMessageIter args;
      dbus_uint32_t response = 2;
      if (!dbus_message_iter_init(message.get(), &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_UINT32) {
        return Tried::Absent;
      }
      dbus_message_iter_get_basic(&args, &response);
      // 1: cancelled by the user; 2: the dialog ended some other way (no
      // chooser behind the portal), so another chooser is tried.
      if (response == 1) {
        result->kind = ChooserOutcome::Kind::Cancelled;
        return Tried::Answered;
      }
      if (response != 0) return Tried::Absent;
      dbus_message_iter_next(&args);
      const std::optional<std::string> uri = FirstUri(&args);
      const std::optional<std::string> file = uri ? PathFromFileUri(*uri) : std::nullopt;
      if (!file) {
        result->kind = ChooserOutcome::Kind::NoChooser;
        result->reason = "the file chooser gave no local file" + (uri ? " (" + *uri + ")" : std::string());
        return Tried::Answered;
      }
      result->kind = ChooserOutcome::Kind::Chosen;
      result->path = *file;
      return Tried::Answered;
    }
  }
  // The bus went away with the dialog open.
  return Tried::Absent;
}

// ---- Chooser programs ---------------------------------------------------

// Runs a chooser that prints the chosen file on its standard output and
// exits 0, or exits 1 when cancelled. Absent when it cannot be started or
// fails in any other way (no display it can use, for one).
Tried TryProgram(const std::vector<std::string>& argv, ChooserOutcome* result) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Tried::Absent;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Toolkit warnings are the chooser's own business.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return Tried::Absent;
  }
  child.store(pid);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      // A path is never this long: whatever prints more is not a chooser.
      if (text.size() < 65536) text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);
  // Not reaped yet, so the number cannot name another process meanwhile.
  child.store(0);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return Tried::Absent;
  if (WEXITSTATUS(status) == 1) {
    result->kind = ChooserOutcome::Kind::Cancelled;
    return Tried::Answered;
  }
  if (WEXITSTATUS(status) != 0) return Tried::Absent;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() || text.find('\n') != std::string::npos) return Tried::Absent;
  result->kind = ChooserOutcome::Kind::Chosen;
  result->path = std::move(text);
  return Tried::Answered;
}

ChooserOutcome RunChooser() {
  ChooserOutcome result;
  if (TryPortal(&result) == Tried::Answered) return result;
  const std::string title = kChooserTitle;
  if (TryProgram({"zenity", "--file-selection", "--title=" + title}, &result) == Tried::Answered) return result;
  if (TryProgram({"kdialog", "--title", title, "--getopenfilename"}, &result) == Tried::Answered) return result;
  result.kind = ChooserOutcome::Kind::NoChooser;
  result.reason = "No file chooser found (no desktop portal, zenity or kdialog)";
  return result;
}

#endif

}  // namespace

std::optional<std::string> PathFromFileUri(const std::string& uri) {
  static constexpr const char kScheme[] = "file://";
  if (uri.compare(0, sizeof kScheme - 1, kScheme) != 0) return std::nullopt;
  std::string rest = uri.substr(sizeof kScheme - 1);
  // "file:///path" or "file://localhost/path"; any other host is not here.
  if (rest.compare(0, 9, "localhost") == 0) rest.erase(0, 9);
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    if (i + 2 >= rest.size()) return std::nullopt;
    const int high = HexValue(rest[i + 1]), low = HexValue(rest[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return path;
}

void OpenFileChooser() {
  {
    std::lock_guard<std::mutex> hold(lock);
    if (chooserOpen) return;
    chooserOpen = true;
    outcome.reset();
  }
  // Detached: a program that ends with the chooser open does not wait for it.
  std::thread([] { Finish(RunChooser()); }).detach();
}

bool FileChooserOpen() {
  std::lock_guard<std::mutex> hold(lock);
  return chooserOpen;
}

std::optional<ChooserOutcome> TakeChooserOutcome() {
  std::lock_guard<std::mutex> hold(lock);
  if (!outcome) return std::nullopt;
  std::optional<ChooserOutcome> taken = std::move(outcome);
  outcome.reset();
  chooserOpen = false;
  return taken;
}

void CloseFileChooser() {
#ifndef _WIN32
  const pid_t pid = child.load();
  if (pid > 0) kill(pid, SIGTERM);
#endif
}
