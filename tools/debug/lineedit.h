#pragma once
// Reading commands: from a terminal with a prompt, line editing and a
// history of the lines entered; from anything else line by line, as they
// come, with no prompt (scripts and tests).
#include <string>
#include <vector>

namespace tal::debug {

class LineReader {
 public:
  // fd: the descriptor to read; prompts and echo go to out (both terminals
  // or not, as isatty says).
  LineReader(int fd, int out);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool interactive() const { return interactive_; }
  // The next line without its line end; false at the end of the input. A
  // line is kept to its first kLongestLine bytes (a command is short), the
  // rest read and dropped, so any line costs constant memory and linear
  // time.
  static constexpr size_t kLongestLine = 4096;
  bool read(const char* prompt, std::string& line);

 private:
  bool readTerminal(const char* prompt, std::string& line);
  bool readPlain(std::string& line);
  int fd_, out_;
  bool interactive_;
  std::vector<std::string> history_;
  // Plain input: the bytes read, of which [start_, end_) are not yet taken.
  std::vector<char> buffer_;
  size_t start_ = 0, end_ = 0;
};

}  // namespace tal::debug
