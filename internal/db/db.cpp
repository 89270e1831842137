#include "internal/db/db.hpp"

#include <cerrno>

#include <sys/stat.h>

#include "internal/log/log.hpp"

namespace vantorel::db {

namespace {

constexpr char runningMigrationsFormat[] = "Running migrations for {}...";
constexpr std::string_view migrationsCompleteLine = "Migrations complete";

// The mode is stored in the file; the row it yields, the mode now in force,
// is not read: where SQLite keeps another mode, the open goes on.
constexpr std::string_view journalModeWAL = "PRAGMA journal_mode=WAL";
// The presence of the four tables, by name, is the only sign that the
// schema is in place.
constexpr std::string_view countSchemaTables =
    "SELECT COUNT(*) FROM sqlite_master\n"
    "WHERE type='table' AND name IN ('cameras', 'status_logs', 'recording_events', 'settings')";
constexpr std::int64_t schemaTableCount = 4;

constexpr mode_t directoryMode = 0755;  // less the file-creation mask

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

bool isQuote(char c) { return c == '\'' || c == '"' || c == '`'; }

bool isCollapsedSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char first = byte(0);
  if (first < 0x80) return 1;
  std::size_t length = first >= 0xc2 && first <= 0xdf ? 2 : first >= 0xe0 && first <= 0xef ? 3
                       : first >= 0xf0 && first <= 0xf4                                     ? 4
                                                                                            : 0;
  if (length == 0 || i + length > text.size()) return 0;
  // The second byte's range excludes overlong forms, surrogates and points
  // above U+10FFFF.
  unsigned char low = first == 0xe0 ? 0xa0 : first == 0xf0 ? 0x90 : 0x80;
  unsigned char high = first == 0xed ? 0x9f : first == 0xf4 ? 0x8f : 0xbf;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byte(k) & 0xc0) != 0x80) return 0;
  }
  return length;
}

// Repeated "/" reduced to one, "." elements dropped, ".." resolved against
// the element before it (and dropped at the root).
std::string cleanPath(std::string_view path) {
  bool rooted = path.starts_with('/');
  std::vector<std::string_view> elements;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string cleaned = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned.append(elements[i]);
  }
  return cleaned.empty() ? "." : cleaned;
}

// Creates directory, a cleaned path, and every missing directory above it.
std::expected<void, errors::Error> makeDirectories(const std::string& directory) {
  struct stat status;
  if (::stat(directory.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return {};
    return std::unexpected(errors::pathError("mkdir", directory, ENOTDIR));
  }
  std::size_t slash = directory.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeDirectories(directory.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(directory.c_str(), directoryMode) != 0) {
    int error = errno;
    // Made by someone else in the meantime: as good as made here.
    if (::lstat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
    return std::unexpected(errors::pathError("mkdir", directory, error));
  }
  return {};
}

// Runs the statements of sql in order through exec, which runs one
// statement's text, skipping those that are only comments and blanks; stops
// at the first failure.
template <typename Exec>
std::expected<void, errors::Error> runStatements(std::string_view sql, Exec&& exec) {
  for (const std::string& statement : splitSQL(sql)) {
    std::string text = stripWhitespace(removeLineComments(statement));
    if (text.empty()) continue;
    if (auto ran = exec(text); !ran) return ran;
  }
  return {};
}

// Runs sql on a file that holds none of the schema's tables in one
// transaction: a crash or a failure anywhere in it, the seed insert
// included, leaves none of it, and the next start runs it all again. Run
// statement by statement, a crash between the creation of settings and its
// seed would leave four tables and no settings, taken as complete ever
// after.
//
// IMMEDIATE takes the write lock at the BEGIN, where a lock held elsewhere
// fails at once (or waits, with a busy_timeout in the path) before anything
// has run. The count inside then reads the newest state: an opener that
// laid down the schema since our count leaves nothing to do, where running
// the script again would fail on the seed. A deferred transaction would read
// first and could not take the write lock after such a commit, busy_timeout
// or not.
std::expected<void, errors::Error> migrateWhole(sqlite::Database& db, std::string_view sql) {
  auto transaction = db.begin(sqlite::TransactionLock::immediate);
  if (!transaction) return std::unexpected(transaction.error());
  auto count = transaction->queryInt(countSchemaTables);
  if (!count) return std::unexpected(count.error());
  if (*count < schemaTableCount) {
    // Dropped unfinished after a failure, the transaction rolls back.
    auto ran = runStatements(sql, [&](const std::string& text) { return transaction->exec(text); });
    if (!ran) return ran;
  }
  return transaction->commit();
}

}  // namespace

std::string directoryPart(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return cleanPath(path.substr(0, slash));
}

std::expected<DB, errors::Error> Open(std::string_view path) {
  if (auto made = makeDirectories(directoryPart(path)); !made) return std::unexpected(made.error());

  sqlite::Database handle{std::string(path)};
  auto failed = [&handle](errors::Error error) {
    (void)handle.close();
    return std::unexpected(std::move(error));
  };
  // The first statement makes the first connection, and with it the file.
  // Foreign keys need no statement here: they belong to a connection, and
  // the handle turns them on in every connection it makes, before the
  // connection runs anything (this one included), failing the statement
  // that needed the connection if they cannot be.
  if (auto ran = handle.exec(journalModeWAL); !ran) return failed(ran.error());
  auto count = handle.queryInt(countSchemaTables);
  if (!count) return failed(count.error());
  if (*count < schemaTableCount) {
    log::process().printf(runningMigrationsFormat, path);
    auto migrated = *count == 0 ? migrateWhole(handle, migration001) : migrate(handle, migration001);
    if (!migrated) return failed(migrated.error());
    log::process().print(migrationsCompleteLine);
  }
  return DB(std::move(handle));
}

std::expected<void, errors::Error> migrate(sqlite::Database& db, std::string_view sql) {
  // No transaction spans the script: each statement commits by itself.
  return runStatements(sql, [&](const std::string& text) { return db.exec(text); });
}

std::vector<std::string> splitSQL(std::string_view sql) {
  std::vector<std::string> stmts;
  std::string current;
  bool inQuote = false;
  char quoteChar = 0;
  for (std::size_t i = 0; i < sql.size();) {
    std::size_t length = sequenceLength(sql, i);
    if (length == 0) {
      current.append(replacementCharacter);
      ++i;
      continue;
    }
    char c = sql[i];
    bool single = length == 1;
    if (inQuote) {
      if (single && c == quoteChar) inQuote = false;
    } else if (single && isQuote(c)) {
      inQuote = true;
      quoteChar = c;
    } else if (single && c == ';') {
      stmts.push_back(std::move(current));
      current.clear();
      ++i;
      continue;
    }
    current.append(sql.substr(i, length));
    i += length;
  }
  if (!current.empty()) stmts.push_back(std::move(current));
  return stmts;
}

std::string removeLineComments(std::string_view statement) {
  std::string out;
  out.reserve(statement.size());
  bool inQuote = false;
  char quoteChar = 0;
  for (std::size_t i = 0; i < statement.size();) {
    char c = statement[i];
    if (inQuote) {
      if (c == quoteChar) inQuote = false;
    } else if (isQuote(c)) {
      inQuote = true;
      quoteChar = c;
    } else if (c == '-' && i + 1 < statement.size() && statement[i + 1] == '-') {
      std::size_t lineEnd = statement.find('\n', i);
      i = lineEnd == std::string_view::npos ? statement.size() : lineEnd;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string stripWhitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool runningSpace = false;
  for (char c : s) {
    if (isCollapsedSpace(c)) {
      if (!runningSpace) out += ' ';
      runningSpace = true;
    } else {
      out += c;
      runningSpace = false;
    }
  }
  return out;
}

}  // namespace vantorel::db
