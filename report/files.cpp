// thruvex-report's file edge: inputs opened safely (standard input, a
// file as it is, or a file of a --matrix folder that may not lead out of it)
// and read piece by piece, and pictures, pages and metrics written whole: a
// file beside the one replaced, renamed over it, or a FIFO or character
// device written into.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "report.h"

namespace thruvex::report {

// A file of a --matrix folder, whose real path is `folder`: only a regular
// file, and a symlink only when it leads to one inside the folder. It is
// opened so that nothing can block (a FIFO opens at once and is refused).
// -1 after the report.
int OpenInFolder(const std::string& path, const std::string& folder) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Trouble(path + ": " + std::strerror(errno)), -1;
  std::string real = path;
  if (S_ISLNK(st.st_mode)) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return Trouble(path + ": " + std::strerror(errno)), -1;
    real = resolved;
    std::free(resolved);
    if (!real.starts_with(folder.ends_with('/') ? folder : folder + "/"))
      return Trouble(path + ": a symlink that leads out of the folder: not read"), -1;
  }
  const int fd = open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Trouble(path + ": " + std::strerror(errno)), -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Trouble(path + ": not a regular file: not read"), -1;
  }
  return fd;
}

// Opens an input: standard input for "-", a file of a --matrix folder as
// OpenInFolder does (when `folder` is not empty), else the file as it is
// (a FIFO, as <(...) gives, too). -1 after the report.
int OpenInput(const std::string& file, const std::string& folder) {
  if (file == "-") return STDIN_FILENO;
  if (!folder.empty()) return OpenInFolder(file, folder);
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Trouble(file + ": " + std::strerror(errno));
  return fd;
}

// Hands what `fd` gives, piece by piece, to `take` until its end or until
// `take` says no more; false after the report of a failed read.
template <typename Take>
bool ReadPieces(int fd, const std::string& name, Take take) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Trouble(name + ": " + std::strerror(errno));
      return false;
    }
    if (n == 0 || !take(std::string_view(buffer, static_cast<size_t>(n)))) return true;
  }
}

// Reads thruvex's output from `fd` as it comes; false after the report.
bool ReadStream(int fd, const std::string& name, ReadResult& read) {
  StreamReader reader(name);
  if (!ReadPieces(fd, name, [&reader](std::string_view piece) { return reader.Feed(piece); })) return false;
  read = reader.Finish();
  return true;
}

// The whole of a file up to `limit` bytes; false after the report.
bool ReadBounded(int fd, const std::string& name, size_t limit, std::string& text) {
  bool fits = true;
  const auto take = [&](std::string_view piece) {
    fits = text.size() + piece.size() <= limit;
    if (fits) text.append(piece);
    return fits;
  };
  if (!ReadPieces(fd, name, take)) return false;
  if (!fits) Trouble(name + ": larger than " + std::to_string(limit >> 20) + " MiB: not read");
  return fits;
}

// Where a picture or page goes. An existing regular file (or the one that
// `given`'s symlinks lead to) is replaced by a file written beside it, with
// its mode kept; a name that does not exist is a new file; a FIFO or a
// character device is written into as it is. Nothing else is replaced.
struct Target {
  std::string path;                     // the file to write, past any symlinks
  bool in_place = false;                // a FIFO or a character device
  std::optional<struct stat> existing;  // the regular file replaced
};

// Empty when `given` can be a target, else the reason.
std::string FindTarget(const std::string& given, Target& target) {
  struct stat st {};
  // A name for a descriptor (/dev/stdout) leads to a pipe that no path names.
  if (stat(given.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
    target.path = given;
    target.in_place = true;
    return {};
  }
  std::string path = given;
  for (int links = 0;; ++links) {
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::strerror(errno);
      target.path = path;  // a new file; CheckWritable looks at its folder
      return {};
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (links == 40) return std::strerror(ELOOP);
    std::string link(PATH_MAX, '\0');
    const ssize_t n = readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return std::strerror(errno);
    link.resize(static_cast<size_t>(n));
    const size_t slash = path.find_last_of('/');
    if (link.starts_with('/') || slash == std::string::npos) {
      path = std::move(link);
    } else {
      path.resize(slash + 1);
      path += link;
    }
  }
  target.path = path;
  if (S_ISREG(st.st_mode)) {
    target.existing = st;
    return {};
  }
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    target.in_place = true;
    return {};
  }
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  return "neither a regular file nor a FIFO or character device: not replaced";
}

// Writes `bytes` into a FIFO or character device; empty on success, else
// the reason. A FIFO waits for its reader, as for any writer.
std::string WriteInPlace(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  Descriptor owner(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::strerror(errno);
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))
    return "neither a regular file nor a FIFO or character device: not replaced";
  // A reader that has gone is an error to report (SIGPIPE is ignored, see Main).
  std::string problem;
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      problem = std::strerror(n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(n);
  }
  return problem;
}

std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return std::string(folder != nullptr && *folder == '/' ? folder : "/tmp") + "/";
}

// Removes a temporary file unless it was kept.
class TemporaryFile {
 public:
  // In the folder of `beside`, so that a rename puts it in place.
  explicit TemporaryFile(const std::string& beside) {
    const size_t slash = beside.find_last_of('/');
    path_ = (slash == std::string::npos ? std::string() : beside.substr(0, slash + 1)) + ".thruvex-report-XXXXXX";
    fd_ = mkostemp(path_.data(), O_CLOEXEC);
  }
  ~TemporaryFile() {
    if (fd_ >= 0) close(fd_);
    if (!kept_ && fd_ >= 0) unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  int fd() const { return fd_; }
  bool ReadBack(std::string& bytes) {
    char buffer[65536];
    if (lseek(fd_, 0, SEEK_SET) != 0) return false;
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  bool Write(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // gnuplot's SVG with the picture's own title.
  bool Retitle(const std::string& title) {
    std::string svg;
    if (!ReadBack(svg)) return false;
    svg = RetitleSvg(svg, title);
    return lseek(fd_, 0, SEEK_SET) == 0 && ftruncate(fd_, 0) == 0 && Write(svg);
  }
  // Gives the file `fixed` as its mode, else the mode of the file it
  // replaces, or the one a new file gets, and moves it to the target.
  bool KeepAs(const Target& target, std::optional<mode_t> fixed = std::nullopt) {
    mode_t mode = 0;
    if (fixed) {
      mode = *fixed;
    } else if (target.existing) {
      mode = target.existing->st_mode & 07777;
      // Its owner too, where this program may give it (as root).
      if ((target.existing->st_uid != geteuid() || target.existing->st_gid != getegid()) &&
          fchown(fd_, target.existing->st_uid, target.existing->st_gid) != 0) {
      }
    } else {
      const mode_t mask = umask(0);
      umask(mask);
      mode = 0666 & ~mask;
    }
    if (fchmod(fd_, mode) != 0 || rename(path_.c_str(), target.path.c_str()) != 0) return false;
    kept_ = true;
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

// The target of --plot or --html, checked before anything is drawn: empty
// when it can be written, else the reason.
std::string CheckTarget(const std::string& file, Target& target) {
  if (std::string reason = FindTarget(file, target); !reason.empty()) return reason;
  return target.in_place ? std::string() : CheckWritable(target.path);
}

// Draws the plot into `file`; empty on success, else the message.
std::string DrawPlot(const std::optional<std::string>& script, const std::string& title, const PlotRequest& request,
                     const std::string& file) {
  Target target;
  if (const std::string reason = CheckTarget(file, target); !reason.empty()) return file + ": " + reason;
  if (!script) return file + ": the inputs hold no figure to draw";
  TemporaryFile picture(target.in_place ? TemporaryFolder() : target.path);
  if (picture.fd() < 0) return file + ": " + std::strerror(errno);
  if (const std::string problem = RunGnuplot(*script, picture.fd()); !problem.empty()) return file + ": " + problem;
  if (request.format == PlotFormat::kSvg && !picture.Retitle(title)) return file + ": " + std::strerror(errno);
  if (target.in_place) {
    std::string bytes;
    if (!picture.ReadBack(bytes)) return file + ": " + std::strerror(errno);
    const std::string problem = WriteInPlace(target.path, bytes);
    return problem.empty() ? problem : file + ": " + problem;
  }
  if (!picture.KeepAs(target)) return file + ": " + std::strerror(errno);
  return {};
}

// The plot as SVG text for the page; empty with a note on standard error when
// it cannot be drawn, since the page is worth having without it.
std::string PageSvg(const std::optional<std::string>& script, const std::string& title) {
  if (!script) return {};
  FILE* picture = std::tmpfile();
  if (picture == nullptr) {
    Trouble(std::string("--html: no plot in the page: ") + std::strerror(errno));
    return {};
  }
  std::string svg;
  if (const std::string problem = RunGnuplot(*script, fileno(picture)); !problem.empty()) {
    Trouble("--html: no plot in the page: " + problem);
  } else {
    std::rewind(picture);
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, picture)) > 0;) svg.append(buffer, n);
    svg = RetitleSvg(svg, title);
  }
  std::fclose(picture);
  return svg;
}

bool WritePage(const std::string& file, const std::string& page) {
  Target target;
  if (const std::string reason = CheckTarget(file, target); !reason.empty()) {
    Trouble(file + ": " + reason);
    return false;
  }
  if (target.in_place) {
    const std::string problem = WriteInPlace(target.path, page);
    if (!problem.empty()) Trouble(file + ": " + problem);
    return problem.empty();
  }
  TemporaryFile out(target.path);
  if (out.fd() < 0 || !out.Write(page) || !out.KeepAs(target)) {
    Trouble(file + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

// Writes the metrics for a textfile collector: whole or not at all, on disk
// before the rename, readable by the collector (0644).
bool WriteMetrics(const std::string& file, const std::string& text) {
  Target target;
  if (const std::string reason = CheckTarget(file, target); !reason.empty()) {
    Trouble(file + ": " + reason);
    return false;
  }
  if (target.in_place) {
    const std::string problem = WriteInPlace(target.path, text);
    if (!problem.empty()) Trouble(file + ": " + problem);
    return problem.empty();
  }
  TemporaryFile out(target.path);
  if (out.fd() < 0 || !out.Write(text) || fsync(out.fd()) != 0 || !out.KeepAs(target, 0644)) {
    Trouble(file + ": " + std::strerror(errno));
    return false;
  }
  // The rename itself, on disk too.
  const size_t slash = target.path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.path.substr(0, slash);
  const Descriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || fsync(dir.get()) != 0) {
    Trouble(folder + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

bool ReadInputs(const std::vector<std::string>& files, std::vector<Input>& inputs) {
  for (const std::string& file : files) {
    const std::string name = file == "-" ? kStdinName : file;
    const Descriptor fd(OpenInput(file, ""));
    ReadResult read;
    if (fd.get() < 0 || !ReadStream(fd.get(), name, read)) return false;
    if (read.error) {
      const std::string where = read.error->line > 0 ? name + ":" + std::to_string(read.error->line) : name;
      Trouble(where + ": " + read.error->what);
      return false;
    }
    inputs.push_back(std::move(read.input));
  }
  return true;
}

// Reads one input, of a --matrix folder whose real path is `folder` when
// that is not empty; false after the report.
bool ReadInput(const std::string& file, const std::string& folder, Input& input) {
  const Descriptor fd(OpenInput(file, folder));
  ReadResult read;
  if (fd.get() < 0 || !ReadStream(fd.get(), file, read)) return false;
  if (read.error) {
    const std::string where = read.error->line > 0 ? file + ":" + std::to_string(read.error->line) : file;
    return Refuse(where + ": " + read.error->what);
  }
  input = std::move(read.input);
  return true;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace thruvex::report
