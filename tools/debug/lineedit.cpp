// The line reader of run-debug: plain lines, or a small line editor with a
// history on a terminal.
#include "tools/debug/lineedit.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tal::debug {

namespace {

constexpr size_t kHistory = 500;

bool readByte(int fd, char& c) {
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

void writeAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The terminal in raw mode (no echo, byte by byte) while one line is edited.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);  // Ctrl-C is a key here
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ok_ = tcsetattr(fd_, TCSAFLUSH, &raw) == 0;
  }
  ~RawMode() {
    if (ok_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool ok_ = false;
};

}  // namespace

LineReader::LineReader(int fd, int out)
    : fd_(fd), out_(out), interactive_(isatty(fd) == 1 && isatty(out) == 1) {}

LineReader::~LineReader() = default;

bool LineReader::read(const char* prompt, std::string& line) {
  return interactive_ ? readTerminal(prompt, line) : readPlain(line);
}

bool LineReader::readPlain(std::string& line) {
  line.clear();
  bool any = false;  // a byte of this line was read
  buffer_.resize(kLongestLine);
  for (;;) {
    if (start_ == end_) {
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return any;  // a last line without its line end
      start_ = 0;
      end_ = static_cast<size_t>(n);
    }
    // Each byte is looked at once.
    const char* p = buffer_.data() + start_;
    const void* nl = std::memchr(p, '\n', end_ - start_);
    size_t upto = nl ? static_cast<size_t>(static_cast<const char*>(nl) - buffer_.data()) : end_;
    size_t keep = std::min(upto - start_, kLongestLine - std::min(line.size(), kLongestLine));
    line.append(p, keep);
    any = true;
    start_ = nl ? upto + 1 : end_;
    if (nl) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
  }
}

// A line editor of the common keys: printable characters, Backspace,
// Delete, Left/Right, Home/End (also Ctrl-A/Ctrl-E), Up/Down through the history,
// Ctrl-U (clear), Ctrl-C (drop the line), Ctrl-D (end on an empty line),
// Enter.
bool LineReader::readTerminal(const char* prompt, std::string& line) {
  RawMode raw(fd_);
  std::string buf;
  size_t cursor = 0;
  size_t browse = history_.size();  // history_.size(): the line being typed
  std::string typed;
  auto redraw = [&] {
    std::string s = "\r";
    s += prompt;
    s += buf;
    s += "\x1b[K";
    if (cursor < buf.size()) s += "\x1b[" + std::to_string(buf.size() - cursor) + "D";
    writeAll(out_, s);
  };
  auto show = [&](size_t k) {
    if (browse == history_.size()) typed = buf;
    browse = k;
    buf = k == history_.size() ? typed : history_[k];
    cursor = buf.size();
    redraw();
  };
  redraw();
  for (;;) {
    char c;
    if (!readByte(fd_, c)) {
      writeAll(out_, "\r\n");
      return false;
    }
    if (c == '\r' || c == '\n') {
      writeAll(out_, "\r\n");
      break;
    }
    if (c == 4) {  // Ctrl-D
      if (buf.empty()) {
        writeAll(out_, "\r\n");
        return false;
      }
      continue;
    }
    if (c == 3) {  // Ctrl-C
      writeAll(out_, "^C\r\n");
      buf.clear();
      cursor = 0;
      browse = history_.size();
      redraw();
      continue;
    }
    if (c == 127 || c == 8) {
      if (cursor > 0) buf.erase(--cursor, 1);
    } else if (c == 1) {
      cursor = 0;
    } else if (c == 5) {
      cursor = buf.size();
    } else if (c == 21) {
      buf.erase(0, cursor);
      cursor = 0;
    } else if (c == 27) {
      char a, b;
      if (!readByte(fd_, a) || !readByte(fd_, b)) continue;
      if (a != '[' && a != 'O') continue;
      if (b == 'A' && browse > 0) {
        show(browse - 1);
        continue;
      }
      if (b == 'B' && browse < history_.size()) {
        show(browse + 1);
        continue;
      }
      if (b == 'C' && cursor < buf.size()) ++cursor;
      if (b == 'D' && cursor > 0) --cursor;
      if (b == 'H') cursor = 0;
      if (b == 'F') cursor = buf.size();
      if (b >= '0' && b <= '9') {  // ESC [ n ~: 1 or 7 Home, 4 or 8 End, 3 Delete
        char t;
        bool one = true;
        while (readByte(fd_, t) && t != '~') one = false;
        if (one && (b == '1' || b == '7')) cursor = 0;
        if (one && (b == '4' || b == '8')) cursor = buf.size();
        if (one && b == '3' && cursor < buf.size()) buf.erase(cursor, 1);
      }
    } else if (static_cast<unsigned char>(c) >= 32 && buf.size() < kLongestLine) {
      buf.insert(cursor++, 1, c);
    }
    redraw();
  }
  line = buf;
  if (!line.empty() && (history_.empty() || history_.back() != line)) {
    history_.push_back(line);
    if (history_.size() > kHistory) history_.erase(history_.begin());
  }
  return true;
}

}  // namespace tal::debug
