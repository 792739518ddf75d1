// hvpctl's prompt line: line editing, history and completion through
// libedit when standard input is a terminal; byte by byte otherwise, so that
// scripts feeding it commands behave as before.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <editline/readline.h>

namespace hvpctl_line {

// What the prompt completes: its commands and the addresses the daemon has
// reported so far.
inline std::set<std::string>& words() {
  static std::set<std::string> w;
  return w;
}

// Every Bluetooth address ("00:AA:01:00:00:42") in `text` becomes completable.
inline void learn_addresses(const std::string& text) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); };
  for (size_t i = 0; i + 17 <= text.size(); ++i) {
    bool ok = true;
    for (size_t k = 0; k < 17 && ok; ++k) ok = (k % 3 == 2) ? text[i + k] == ':' : hex(text[i + k]);
    if (!ok) continue;
    if (words().size() < 256) words().insert(text.substr(i, 17));
    i += 16;
  }
}

inline char* complete_word(const char* text, int state) {
  static std::set<std::string>::const_iterator it;
  static size_t len;
  if (state == 0) {
    it = words().begin();
    len = std::strlen(text);
  }
  for (; it != words().end(); ++it) {
    if (it->compare(0, len, text) == 0) return strdup((it++)->c_str());
  }
  return nullptr;
}

inline char** complete(const char* text, int /*start*/, int /*end*/) {
  rl_attempted_completion_over = 1;  // no file names
  return rl_completion_matches(text, complete_word);
}

class Editor {
 public:
  using OnLine = std::function<void(const std::string&)>;

  // `commands` seed the completion; `on_line` gets every entered line.
  Editor(const std::vector<std::string>& commands, OnLine on_line) : on_line_(std::move(on_line)) {
    tty_ = isatty(0) != 0 && isatty(1) != 0;
    for (const auto& c : commands) words().insert(c);
    if (!tty_) return;
    current() = this;
    if (const char* h = std::getenv("HVPCTL_HISTORY")) {
      history_ = h;
    } else if (const char* home = std::getenv("HOME")) {
      history_ = std::string(home) + "/.hvpctl_history";
    }
    using_history();
    stifle_history(500);
    if (!history_.empty()) read_history(history_.c_str());
    rl_attempted_completion_function = complete;
    install();
  }
  ~Editor() {
    if (!tty_) return;
    remove();
    if (!history_.empty()) {
      const mode_t old = umask(077);  // the commands typed are the user's own
      write_history(history_.c_str());
      umask(old);
    }
    current() = nullptr;
  }
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  bool tty() const { return tty_; }

  // Standard input is readable. False at its end.
  bool feed() {
    if (tty_) {
      line_done_ = false;
      rl_callback_read_char();
      // libedit readies the terminal for the next line only at the next
      // key, leaving it echoing and line-buffered (a Tab never reached the
      // completion) with no prompt shown: ready it now.
      if (line_done_ && installed_ && !eof_) {
        remove();
        install();
      }
      return !eof_;
    }
    char ch;
    if (read(0, &ch, 1) <= 0) return false;
    if (ch != '\n') {
      if (line_.size() < 512) line_.push_back(ch);
      return true;
    }
    std::string l;
    l.swap(line_);
    on_line_(l);
    return true;
  }

  // Prints a line that arrived while a command may be half typed: the typed
  // line is cleared, the text printed, and prompt and line drawn again.
  void print(const std::string& text) {
    learn_addresses(text);
    if (!tty_ || !installed_) {
      std::printf("%s\n", text.c_str());
      std::fflush(stdout);
      return;
    }
    std::printf("\r\033[K%s\n", text.c_str());
    std::fflush(stdout);
    rl_forced_update_display();
  }

  // Around a question asked on the plain terminal (a pairing answer).
  void pause() {
    if (tty_ && installed_) {
      std::printf("\r\033[K");
      remove();
    }
  }
  void resume() {
    if (tty_ && !installed_) install();
  }

 private:
  static Editor*& current() {
    static Editor* e = nullptr;
    return e;
  }
  static void got_line(char* l) {
    Editor* e = current();
    if (e == nullptr) {
      std::free(l);
      return;
    }
    if (l == nullptr) {
      e->eof_ = true;
      std::free(l);
      return;
    }
    std::string s(l);
    std::free(l);
    e->line_done_ = true;
    const HIST_ENTRY* last = history_length > 0 ? history_get(history_base + history_length - 1) : nullptr;
    if (!s.empty() && (last == nullptr || last->line == nullptr || s != last->line)) add_history(s.c_str());
    e->on_line_(s);
  }
  void install() {
    rl_callback_handler_install("hvpctl> ", got_line);
    installed_ = true;
  }
  void remove() {
    rl_callback_handler_remove();
    installed_ = false;
  }

  OnLine on_line_;
  bool tty_ = false;
  bool installed_ = false;
  bool eof_ = false;
  bool line_done_ = false;
  std::string line_;
  std::string history_;
};

}  // namespace hvpctl_line
