/*
 * Renders a failure and its recorded stack as text for a terminal, with optional colours.
 * failureReport skips the leading frames that belong to the C++ runtime and marks the first one
 * after them as the failing frame. If that frame has a source file, it and its callers are listed
 * with their locations; otherwise plainStackText prints the whole stack unformatted. Function
 * names pass through splitFunctionName, which shortens a demangled name and separates its leading
 * qualifiers, both for display and to recognise library frames.
 */
#include "internal/failure/failure_report.hpp"

#include <algorithm>
#include <cstdio>

#include "internal/log/terminal_colours.hpp"

namespace vantorel::failure {

namespace {

using namespace log::ansi;

constexpr std::string_view panicLabel = " panic: ";
constexpr std::string_view plainPanicLabel = "panic: ";
constexpr std::string_view frameIndent = "    ";
// As wide as frameIndent, and failingSourceMarker as wide as sourceIndent, so marked and unmarked
// frames line up.
constexpr std::string_view failingMarker = " -> ";
constexpr std::string_view sourceIndent = "      ";
constexpr std::string_view failingSourceMarker = " ->   ";
constexpr std::string_view noStackLine = " (no stack was recorded at the throw)\n";
constexpr std::string_view unknownFunction = "??";

bool isIdentifier(std::string_view text) {
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Where the name of an operator begins at the top level, so that the
// brackets in "operator<" or "operator()" are not taken for nesting.
std::size_t operatorStart(std::string_view name, std::size_t from) {
  for (std::size_t at = name.find("operator", from); at != std::string_view::npos;
       at = name.find("operator", at + 1)) {
    // Looks at the characters on either side, so that "my_operator" and "operators" are passed
    // over.
    bool startsWord = at == 0 || !isIdentifier(name.substr(at - 1, 1));
    std::size_t after = at + 8;
    bool endsWord = after >= name.size() || !isIdentifier(name.substr(after, 1));
    if (startsWord && endsWord) return at;
  }
  return std::string_view::npos;
}

// Calls visit(position) for each top-level position of name (outside any
// brackets), up to a top-level operator name.
template <typename Visit>
void forTopLevel(std::string_view name, Visit visit) {
  int depth = 0;
  std::size_t stop = name.size();
  for (std::size_t i = 0; i < stop; ++i) {
    char c = name[i];
    if (depth == 0 && c == 'o') {
      if (operatorStart(name, i) == i) break;
    }
    if (c == '<' || c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == '>' || c == ')' || c == ']' || c == '}') {
      // A closing bracket without an opening one is ignored; a negative depth would hide the rest
      // of the name from visit.
      if (depth > 0) --depth;
    } else if (depth == 0) {
      visit(i);
    }
  }
}

// Cuts at the bracket that matches the last ')', which also removes qualifiers behind the list:
// "a::f(int (*)(char)) const" becomes "a::f".
std::string_view withoutArguments(std::string_view name) {
  // "[clone .cold]" and the like mark a part of a function split off by the
  // optimiser.
  while (name.ends_with("]")) {
    std::size_t clone = name.rfind(" [clone ");
    if (clone == std::string_view::npos) break;
    name = name.substr(0, clone);
  }
  std::size_t close = name.rfind(')');
  if (close == std::string_view::npos) return name;
  int depth = 0;
  // Counts down from close to 0; testing before the decrement keeps the unsigned index from
  // wrapping.
  for (std::size_t i = close + 1; i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) {
      // "(anonymous namespace)" at the end is a qualifier, not arguments.
      if (name.substr(i) == "(anonymous namespace)") return name;
      return name.substr(0, i);
    }
  }
  return name;
}

// Cuts after the last blank outside brackets: "std::map<int, int> a::f" becomes "a::f", the blank
// inside <> being ignored. The arguments must be gone already, or the blank before a trailing
// "const" would be taken. The scan ends at an operator's name, so "operator new" stays whole.
std::string_view withoutReturnType(std::string_view name) {
  std::size_t lastBlank = std::string_view::npos;
  forTopLevel(name, [&](std::size_t i) {
    if (name[i] == ' ') lastBlank = i;
  });
  return lastBlank == std::string_view::npos ? name : name.substr(lastBlank + 1);
}

// Argument lists inside the name (of the function a lambda lives in, of the
// lambda itself) become "()": they say which overload, which a report
// rarely needs, and they make a frame's line unreadable. Template
// arguments stay.
std::string collapseArgumentLists(std::string_view name) {
  std::string out;
  int angles = 0;
  for (std::size_t i = 0; i < name.size();) {
    if (operatorStart(name, i) == i) {
      // The operator's own symbol, up to its argument list.
      std::size_t end = name.substr(i + 8, 2) == "()" ? i + 10 : name.find('(', i + 8);
      if (end == std::string_view::npos) end = name.size();
      out.append(name.substr(i, end - i));
      i = end;
      continue;
    }
    char c = name[i];
    if (c == '<') ++angles;
    if (c == '>' && angles > 0) --angles;
    // Brackets inside template arguments are left alone, so "f<void (int)>" keeps its text, while
    // "run(int)::{lambda(char)#1}" becomes "run()::{lambda()#1}".
    if (c == '(' && angles == 0 && !name.substr(i).starts_with("(anonymous namespace)")) {
      int depth = 0;
      std::size_t j = i;
      for (; j < name.size(); ++j) {
        if (name[j] == '(') ++depth;
        if (name[j] == ')' && --depth == 0) break;
      }
      out.append("()");
      i = j + 1;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// Resets after each piece, so a colour does not run on into the text that follows; empty text
// leaves no stray codes.
void coloured(std::string& out, bool colour, std::string_view code, std::string_view text) {
  if (text.empty()) return;
  if (colour) out.append(code);
  out.append(text);
  if (colour) out.append(reset);
}

// format must consume exactly one uintmax_t. The longest result here, 20 digits followed by "# ",
// fits the buffer with its terminator.
std::string number(std::uintmax_t value, const char* format) {
  char digits[32];
  int length = std::snprintf(digits, sizeof digits, format, value);
  return std::string(digits, static_cast<std::size_t>(length));
}

void appendFrame(std::string& out, const StackFrame& frame, bool failing, bool colour) {
  FunctionName name = splitFunctionName(frame.function);
  if (failing) {
    coloured(out, colour, brightRed, failingMarker);
    coloured(out, colour, brightMagenta, name.package);
    coloured(out, colour, brightRed, name.rest);
  } else {
    coloured(out, colour, brightWhite, frameIndent);
    coloured(out, colour, yellow, name.package);
    coloured(out, colour, brightGreen, name.rest);
  }
  out += '\n';

  std::size_t slash = frame.file.rfind('/');
  std::string_view path = frame.file;
  // The directory keeps its slash: "/src/a.cpp" is shown as "/src/" and "a.cpp" in different
  // colours, and the two join up again. Both are views into frame.file.
  std::string_view directory = slash == std::string::npos ? std::string_view() : path.substr(0, slash + 1);
  std::string_view file = slash == std::string::npos ? path : path.substr(slash + 1);
  if (failing) {
    coloured(out, colour, brightRed, failingSourceMarker);
  } else {
    out.append(sourceIndent);
  }
  coloured(out, colour, brightWhite, directory);
  coloured(out, colour, failing ? brightRed : brightCyan, file);
  out += ':';
  coloured(out, colour, failing ? brightMagenta : brightGreen, number(frame.line, "%ju"));
  out += '\n';
  if (failing) out += '\n';
}

// A frame without a source line: its name, or its address, and its module.
std::string frameText(const StackFrame& frame) {
  std::string text;
  if (!frame.function.empty()) {
    FunctionName name = splitFunctionName(frame.function);
    text = name.package + name.rest;
  } else {
    text = number(frame.address, "0x%jx");
  }
  if (!frame.module.empty()) text += " in " + frame.module;
  return text;
}

// The standard library's own frames above the code that called it: the
// helpers that build and throw its exceptions (std::__throw_out_of_range_fmt
// in libstdc++) and its templates that called them (std::vector::at).
bool isRaisingMachinery(const StackFrame& frame) {
  std::string_view module = frame.module;
  // Reduces the module to its file name: "/usr/lib/libstdc++.so.6" becomes "libstdc++.so.6".
  module.remove_prefix(module.rfind('/') == std::string_view::npos ? 0 : module.rfind('/') + 1);
  if (module.starts_with("libstdc++")) return true;
  // Catches library templates compiled into the program's own module. "std::vector<int>::at" has
  // the package "std", as the split stops at the template arguments. A frame without a function
  // name has an empty package and counts as the program's.
  std::string package = splitFunctionName(frame.function).package;
  return package == "std" || package.starts_with("std::") || package.starts_with("__gnu_cxx") ||
         package.starts_with("__cxxabiv1");
}

// Lists the library's frames too, numbered from 0, since here no frame is singled out as the
// failing one.
std::string plainStackText(std::string_view failure, const std::vector<StackFrame>& frames) {
  std::string out;
  out.append(plainPanicLabel).append(failure).append("\n");
  if (frames.empty()) out.append(noStackLine);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const StackFrame& frame = frames[i];
    out.append(number(i, "%2ju# "));
    out.append(frame.function.empty() ? unknownFunction : std::string_view(frame.function));
    out.append(" at ").append(number(frame.address, "0x%jx"));
    if (!frame.module.empty()) out.append(" in ").append(frame.module);
    out += '\n';
  }
  return out;
}

}  // namespace

// "void app::db::Store<int>::put(int)" is reduced to "app::db::Store<int>::put" and split into
// "app::db" and "::Store<int>::put". The rest keeps its leading "::", so the two parts concatenate
// to the shortened name. A name without qualifiers, such as "main", gives an empty package.
FunctionName splitFunctionName(std::string_view demangled) {
  const std::string collapsed = collapseArgumentLists(withoutReturnType(withoutArguments(demangled)));
  std::string_view name = collapsed;

  std::vector<std::size_t> separators;
  forTopLevel(name, [&](std::size_t i) {
    // Matches at the first colon of a pair; at the second the next character is no colon, so a
    // separator is recorded once.
    if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') separators.push_back(i);
  });

  std::size_t packageEnd = 0;
  std::size_t start = 0;
  for (std::size_t separator : separators) {
    std::string_view component = name.substr(start, separator - start);
    // The first component with template arguments or a lambda ends the package. The last component
    // is not tested, as no separator follows it, so the function's own name lands in the rest.
    if (!isIdentifier(component) && component != "(anonymous namespace)") break;
    packageEnd = separator;
    start = separator + 2;
  }
  // Copies into strings, because name points into collapsed, which ends with this call.
  return {std::string(name.substr(0, packageEnd)), std::string(name.substr(packageEnd))};
}

std::string failureReport(std::string_view failure, const std::vector<StackFrame>& frames, bool colour) {
  auto failing = std::find_if(frames.begin(), frames.end(), [](const StackFrame& f) { return !isRaisingMachinery(f); });
  // An empty stack ends up here as well, since find_if then returns end(); testing for end() first
  // keeps failing from being dereferenced.
  if (failing == frames.end() || failing->file.empty()) return plainStackText(failure, frames);

  std::string out = "\n";
  coloured(out, colour, brightCyan, panicLabel);
  coloured(out, colour, brightBlue, failure);
  out.append("\n \n");
  // Starts at the failing frame, so the library frames above it are left out. Later library
  // frames, such as an algorithm that called back into the program, are still shown.
  for (auto frame = failing; frame != frames.end(); ++frame) {
    // Can be true only for callers, as a failing frame without a file has already led to the plain
    // text.
    if (frame->file.empty()) {
      out.append(frameIndent).append(frameText(*frame)).append("\n");
    } else {
      appendFrame(out, *frame, frame == failing, colour);
    }
  }
  return out;
}

}  // namespace vantorel::failure
