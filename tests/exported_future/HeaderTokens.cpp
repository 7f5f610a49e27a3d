// header_tokens <file>...: writes the C++ code of the given files as a text that
// a change of comments, of whitespace or of line breaks leaves the same, and
// any other change alters: each file's name (as given), then its code with every
// comment removed and every run of whitespace (line breaks included) dropped,
// or kept as one space where the characters either side could join into one
// token (two letters, digits or underscores; two operator characters). String
// and character literals are kept as written. The edition check
// (EditionCheck.cmake) fingerprints this text.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

bool wordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool joiningOperator(char c) { return std::strchr("+-*/%&|<>=!:.^#", c) != nullptr && c != '\0'; }

// Whether a space must stay between `before` and `after` for them to stay apart.
bool mustSeparate(char before, char after) {
  return (wordCharacter(before) && wordCharacter(after)) || (joiningOperator(before) && joiningOperator(after));
}

std::string tokensOf(const std::string& code) {
  std::string out;
  bool pendingSpace = false;
  auto put = [&](char c) {
    if (pendingSpace && !out.empty() && mustSeparate(out.back(), c)) {
      out += ' ';
    }
    pendingSpace = false;
    out += c;
  };
  for (std::size_t i = 0; i < code.size();) {
    const char c = code[i];
    if (c == '/' && i + 1 < code.size() && code[i + 1] == '/') {
      while (i < code.size() && code[i] != '\n') {
        ++i;
      }
      pendingSpace = true;
    } else if (c == '/' && i + 1 < code.size() && code[i + 1] == '*') {
      const std::size_t end = code.find("*/", i + 2);
      i = end == std::string::npos ? code.size() : end + 2;
      pendingSpace = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      pendingSpace = true;
      ++i;
    } else if (c == '"' || c == '\'') {
      put(c);
      for (++i; i < code.size() && code[i] != c; ++i) {
        out += code[i];
        if (code[i] == '\\' && i + 1 < code.size()) {
          out += code[++i];
        }
      }
      if (i < code.size()) {
        out += code[i++];
      }
    } else {
      put(c);
      ++i;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: header_tokens <file>...\n";
    return 2;
  }
  for (int n = 1; n < argc; ++n) {
    std::ifstream in(argv[n], std::ios::binary);
    if (!in) {
      std::cerr << "header_tokens: cannot read " << argv[n] << "\n";
      return 1;
    }
    const std::string code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::cout << "file " << argv[n] << "\n" << tokensOf(code) << "\n";
  }
  return std::cout ? 0 : 1;
}
