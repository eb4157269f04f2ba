/*
 * Starts a program in a process group of its own, collects its standard output through a pipe,
 * then waits for its exit status. Waiting happens in short slices between checks of the context,
 * so a deadline or cancellation also ends a run that prints nothing. However runCommand returns
 * once the child exists, the destructor of Child kills the group and reaps its leader.
 */
#include "foundation/command.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include "foundation/descriptor.h"
#include "foundation/text.h"

namespace parlivox {
namespace {

constexpr auto kExitPollInterval = 1ms;

// How long a process that the program left behind may keep its output open.
constexpr auto kDrainLimit = 2s;

// The leader of a process group. It is not reaped before the group has been killed, so its number cannot be reused.
class Child {
 public:
  explicit Child(pid_t id) : id_(id) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Runs after a success too, so members of the group that outlive the program are killed as well.
  // The negative number addresses the whole group.
  ~Child() {
    ::kill(-id_, SIGKILL);
    while (::waitpid(id_, nullptr, 0) < 0 && errno == EINTR) continue;
  }

  // Whether it succeeded; nothing while it runs.
  std::optional<bool> outcome() const {
    // Zeroed because WNOHANG reports a child that still runs as `si_pid` 0. WNOWAIT leaves an
    // exited child for the destructor to reap. Exit status 0 gives true; status 3 or death by a
    // signal gives false.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(id_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    if (info.si_pid == 0) return std::nullopt;
    return info.si_code == CLD_EXITED && info.si_status == 0;
  }

 private:
  pid_t id_;
};

bool isExecutable(const std::string& path) {
  std::error_code unreadable;
  return std::filesystem::is_regular_file(path, unreadable) && ::access(path.c_str(), X_OK) == 0;
}

// The pointers borrow from `texts`, which must outlive them.
std::vector<char*> nullTerminated(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The child inherits no descriptor of ours, and none of the signals that we block or ignore.
Result<pid_t> spawn(const Command& command, Descriptor output) {
  std::vector<char*> arguments = nullTerminated(command.arguments);
  arguments.insert(arguments.begin(), const_cast<char*>(command.program.c_str()));
  const std::vector<char*> environment = nullTerminated(command.environment);

  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  // With POSIX_SPAWN_SETPGROUP and the default group of 0, the child leads a new group that has
  // its own number. Child relies on this to kill the group.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // The order matters: the pipe must be copied to standard output before the last action closes
  // everything from descriptor 3 up.
  int error = ::posix_spawn_file_actions_adddup2(&actions, output.get(), STDOUT_FILENO);
  if (error == 0) error = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (error == 0) error = ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (error == 0) error = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  pid_t id = 0;
  if (error == 0) error = ::posix_spawn(&id, arguments[0], &actions, &attributes, arguments.data(), environment.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (error == 0) return id;
  // The posix_spawn calls return their error and need not set errno.
  errno = error;
  return systemFault("start " + command.program);
}

// Processes that the program left behind may still hold the pipe after it exits. An exit noticed
// at 5 s sets the deadline to 7 s; the round at 6 s asks for 8 s and changes nothing. If the pipe
// is still open at 7 s, the whole run fails.
Result<std::string> collectOutput(Context context, const Child& child, const Descriptor& pipe, size_t limit) {
  std::string output;
  std::array<char, 16 << 10> chunk{};
  for (;;) {
    TRY(context.check());
    // Of several timeouts the earliest counts.
    if (child.outcome().has_value()) context = context.withTimeout(kDrainLimit);
    pollfd watched{.fd = pipe.get(), .events = POLLIN};
    if (::poll(&watched, 1, static_cast<int>(context.slice().count())) <= 0) continue;

    const ssize_t count = ::read(pipe.get(), chunk.data(), chunk.size());
    if (count == 0) return output;
    if (count < 0) return systemFault("read");
    output.append(chunk.data(), static_cast<size_t>(count));
    // Checked after appending: exactly `limit` bytes pass, and the buffer runs over by at most one
    // chunk.
    if (output.size() > limit) return fault("OutputTooLarge", "bounded media output exceeded");
  }
}

}  // namespace

std::optional<std::string> findExecutable(std::string_view name) {
  if (name.contains('/')) {
    return isExecutable(std::string(name)) ? std::optional<std::string>(name) : std::nullopt;
  }
  const char* search_path = std::getenv("PATH");
  for (const std::string_view directory : split(search_path != nullptr ? search_path : "", ':')) {
    // A relative entry would run whatever lies in the working directory.
    std::string candidate = concat(directory, "/", name);
    if (directory.starts_with('/') && isExecutable(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<std::string> runCommand(const Context& context, const Command& command, size_t max_output_bytes) {
  TRY(context.check());
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return systemFault("pipe");
  const Descriptor pipe(ends[0]);
  const Child child(TRY(spawn(command, Descriptor(ends[1]))));

  std::string output = TRY(collectOutput(context, child, pipe, max_output_bytes));
  // The end of the output is not the end of the program, which may close standard output and run
  // on. While it runs, the empty outcome equals neither true nor false.
  for (;;) {
    const std::optional<bool> outcome = child.outcome();
    if (outcome == true) return output;
    if (outcome == false) return fault("CommandFailed", command.program + " failed");
    TRY(context.sleep(kExitPollInterval));
  }
}

}  // namespace parlivox
