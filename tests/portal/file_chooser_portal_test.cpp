// Key O's chooser through the desktop portal: a private session bus with a
// stand-in for the portal's FileChooser that answers OpenFile as a desktop's
// portal does (a request object named from the caller's token, then its
// Response signal). The chooser's outcome is what that answer says.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/display/file_chooser.h"

namespace {

// A session bus of our own, for this process only.
class PrivateBus {
 public:
  // The daemon prints its address on the first line and its pid on the second, so the two reads
  // must keep that order. With --fork the launched process exits once the daemon runs in the
  // background, which lets pclose return while the bus stays up. If the launch fails or a line is
  // absent, the matching field keeps its empty or zero value and up() reports false.
  PrivateBus() {
    FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
    if (out == nullptr) return;
    char line[512];
    if (std::fgets(line, sizeof line, out) != nullptr) address_ = line;
    if (std::fgets(line, sizeof line, out) != nullptr) pid_ = std::atoi(line);
    pclose(out);
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
  }
  ~PrivateBus() {
    // A pid of 0 would signal this process's own group, so a daemon that never started must be
    // skipped.
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }
  bool up() const { return !address_.empty() && pid_ > 0; }

 private:
  std::string address_;
  pid_t pid_ = 0;
};

// Answers every OpenFile with `response` and, for 0, the one URI.
class FakePortal {
 public:
  // Registers on the bus and takes the portal's name before the thread starts, so a constructed
  // object can already be called. On failure no thread exists, which the destructor's joinable()
  // check allows for.
  FakePortal(const std::string& address, uint32_t response, std::string uri)
      : response_(response), uri_(std::move(uri)) {
    DBusError error;
    dbus_error_init(&error);
    // A connection opened this way has not yet introduced itself to the bus, so dbus_bus_register
    // must come before the name request.
    bus_ = dbus_connection_open_private(address.c_str(), &error);
    if (bus_ == nullptr || !dbus_bus_register(bus_, &error) ||
        dbus_bus_request_name(bus_, "org.freedesktop.portal.Desktop", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      ADD_FAILURE() << "the stand-in portal cannot take its name: " << (error.message ? error.message : "");
      dbus_error_free(&error);
      return;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread uses bus_ until it is joined, so the connection is closed after that. A private
  // connection has to be closed before its last reference is dropped.
  ~FakePortal() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_ != nullptr) {
      dbus_connection_close(bus_);
      dbus_connection_unref(bus_);
    }
  }
  std::string title() const {
    std::lock_guard<std::mutex> hold(lock_);
    return title_;
  }
  int calls() const { return calls_; }

 private:
  // The 50 ms timeout bounds how long an idle thread takes to notice stop_. One read can bring in
  // several messages, so the inner loop empties the queue before waiting again.
  void Serve() {
    while (!stop_ && dbus_connection_read_write(bus_, 50)) {
      while (DBusMessage* call = dbus_connection_pop_message(bus_)) {
        if (dbus_message_is_method_call(call, "org.freedesktop.portal.FileChooser", "OpenFile")) Answer(call);
        dbus_message_unref(call);
      }
    }
  }

  // Runs on the serving thread: records the title, returns the request's path, then sends Response
  // from that same path. Both go over one connection, so the caller receives the path before the
  // signal.
  void Answer(DBusMessage* call) {
    ++calls_;
    DBusMessageIter args;
    dbus_message_iter_init(call, &args);
    const char* text = nullptr;
    dbus_message_iter_next(&args);  // the parent window
    dbus_message_iter_get_basic(&args, &text);
    {
      std::lock_guard<std::mutex> hold(lock_);
      title_ = text != nullptr ? text : "";
    }
    dbus_message_iter_next(&args);
    std::string token;
    DBusMessageIter options;
    dbus_message_iter_recurse(&args, &options);
    // The options are an array of dictionary entries, each a string key followed by a variant,
    // hence one recurse for the entry and another for its value.
    for (; dbus_message_iter_get_arg_type(&options) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&options)) {
      DBusMessageIter entry, value;
      dbus_message_iter_recurse(&options, &entry);
      const char* key = nullptr;
      dbus_message_iter_get_basic(&entry, &key);
      dbus_message_iter_next(&entry);
      dbus_message_iter_recurse(&entry, &value);
      if (std::strcmp(key, "handle_token") == 0) {
        dbus_message_iter_get_basic(&value, &text);
        token = text;
      }
    }
    // Skips the leading colon of the unique name. With the dots replaced below, ":1.7" becomes
    // "1_7", which is valid inside an object path.
    std::string sender = dbus_message_get_sender(call) + 1;
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    DBusMessage* reply = dbus_message_new_method_return(call);
    const char* handle = path.c_str();
    dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID);
    dbus_connection_send(bus_, reply, nullptr);
    dbus_message_unref(reply);
    // The user takes a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    DBusMessage* signal = dbus_message_new_signal(handle, "org.freedesktop.portal.Request", "Response");
    DBusMessageIter out, results, entry, variant, uris;
    dbus_message_iter_init_append(signal, &out);
    dbus_message_iter_append_basic(&out, DBUS_TYPE_UINT32, &response_);
    // The dictionary is opened for every response, so a cancel still sends a number and an empty
    // dictionary with the same signature.
    dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "{sv}", &results);
    if (response_ == 0) {
      const char* key = "uris";
      const char* uri = uri_.c_str();
      dbus_message_iter_open_container(&results, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
      dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "as", &variant);
      // The URI sits in an array of strings, inside a variant, inside the entry; the containers
      // must be closed innermost first.
      dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "s", &uris);
      dbus_message_iter_append_basic(&uris, DBUS_TYPE_STRING, &uri);
      dbus_message_iter_close_container(&variant, &uris);
      dbus_message_iter_close_container(&entry, &variant);
      dbus_message_iter_close_container(&results, &entry);
    }
    dbus_message_iter_close_container(&out, &results);
    dbus_connection_send(bus_, signal, nullptr);
    dbus_connection_flush(bus_);
    dbus_message_unref(signal);
  }

  DBusConnection* bus_ = nullptr;
  const uint32_t response_;
  const std::string uri_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> calls_{0};
  // Mutable so that the const title() can lock it.
  mutable std::mutex lock_;
  std::string title_;  // under lock_
};

// Polls every 10 ms and gives up after 20 seconds, so a missing answer fails the test instead of
// hanging it.
std::optional<ChooserOutcome> Outcome() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (std::optional<ChooserOutcome> outcome = TakeChooserOutcome()) return outcome;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST(PortalChooser, TheFileThePortalAnswersIsChosenAndCancelChoosesNothing) {
  if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) {
    // In CI a missing daemon is a failure, so the test cannot silently drop out there; elsewhere
    // it is skipped.
    if (std::getenv("CI") != nullptr) GTEST_FAIL() << "missing dbus-daemon (package dbus-daemon)";
    GTEST_SKIP() << "missing dbus-daemon (package dbus-daemon)";
  }
  PrivateBus bus;
  ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
  // Must be set before the chooser is first opened, so that a session bus lookup in this process
  // finds the private daemon.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  struct Case {
    uint32_t response;
    const char* uri;
    ChooserOutcome::Kind kind;
    const char* path;
  };
  // The first case needs %20 decoded to a space, the second is a cancel without URIs, and the
  // third succeeds at the portal but names no local file, so it counts as no chooser.
  for (const Case& c : {Case{0, "file:///home/me/My%20Song.flac", ChooserOutcome::Kind::Chosen, "/home/me/My Song.flac"},
                        Case{1, "", ChooserOutcome::Kind::Cancelled, ""},
                        Case{0, "https://example.org/a.wav", ChooserOutcome::Kind::NoChooser, ""}}) {
    SCOPED_TRACE(c.uri);
    FakePortal portal(bus.address(), c.response, c.uri);
    EXPECT_FALSE(FileChooserOpen());
    OpenFileChooser();
    // The portal waits 100 ms before its Response, which keeps the request pending for this check
    // and the second press.
    EXPECT_TRUE(FileChooserOpen());
    // A second press while it is open opens nothing more.
    OpenFileChooser();
    const std::optional<ChooserOutcome> outcome = Outcome();
    ASSERT_TRUE(outcome) << "no outcome from the portal";
    EXPECT_EQ(outcome->kind, c.kind) << outcome->reason;
    EXPECT_EQ(outcome->path, c.path);
    EXPECT_FALSE(FileChooserOpen());
    // One call shows that the second press never reached the portal.
    EXPECT_EQ(portal.calls(), 1);
    EXPECT_EQ(portal.title(), "Open a sound");
  }
}

}  // namespace
