#include "process/ProcessStatus.h"

#include <boost/tokenizer.hpp>
#include <cstddef>
#include <sstream>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "host/RootObject.h"

namespace {

using TSeverity = NZORHVK20::ILogger::EHVKLogSeverity;

// The record keeps the first 35 fields; splitting stops once they are read.
constexpr std::size_t kFieldCount = 35;

constexpr TSeverity kEndsRecord = NZORHVK20::ILogger::kWarning;
constexpr TSeverity kFallsBack = NZORHVK20::ILogger::kInfo;

// Deliberately the largest signed 32-bit value, not the largest unsigned long.
constexpr unsigned long kRlimFallback = 2147483647UL;

using TTokens = std::vector<std::string>;

void AppendTokens(std::string::const_iterator begin, std::string::const_iterator end,
                  TTokens& tokens) {
    // NUL is not a separator: it stays inside its token like any other byte.
    static const boost::char_separator<char> separators(" \a\b\f\n\r\t\v");
    using TTokenizer =
        boost::tokenizer<boost::char_separator<char>, std::string::const_iterator, std::string>;
    if (tokens.size() >= kFieldCount) return;
    const TTokenizer pieces(begin, end, separators);
    for (const std::string& token : pieces) {
        tokens.push_back(token);
        if (tokens.size() == kFieldCount) return;
    }
}

// The kernel writes the command name in parentheses and allows any byte in
// it, blanks and ')' included:
//   "4242 (tmux: server) S 1 4242 4242 0 -1 4194560 ..."
// Everything from the first '(' to the last ')' is therefore one token, so a
// name can neither shift nor forge the fields after it.
TTokens SplitStatText(const std::string& text) {
    TTokens tokens;
    tokens.reserve(kFieldCount);
    const std::size_t open = text.find('(');
    const std::size_t close = open == std::string::npos ? std::string::npos : text.rfind(')');
    if (close == std::string::npos || close < open) {
        AppendTokens(text.begin(), text.end(), tokens);
        return tokens;
    }
    const auto nameBegin = text.begin() + static_cast<std::ptrdiff_t>(open);
    const auto nameEnd = text.begin() + static_cast<std::ptrdiff_t>(close) + 1;
    AppendTokens(text.begin(), nameBegin, tokens);
    if (tokens.size() < kFieldCount) tokens.emplace_back(nameBegin, nameEnd);
    AppendTokens(nameEnd, text.end(), tokens);
    return tokens;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// lexical_cast alone takes a '+', wraps "-1" into the largest unsigned value
// and honours a global locale's digit grouping; a stat field is plain
// decimal, with a minus sign only where the field is signed.
template <class T>
T ConvertToken(const std::string& token) {
    if constexpr (std::is_same_v<T, char>) {
        return boost::lexical_cast<char>(token);
    } else {
        std::size_t first = 0;
        if (std::is_signed_v<T> && !token.empty() && token[0] == '-') first = 1;
        bool plainDecimal = token.size() > first;
        for (std::size_t i = first; plainDecimal && i < token.size(); ++i)
            plainDecimal = IsDigit(token[i]);
        if (!plainDecimal) throw boost::bad_lexical_cast(typeid(std::string), typeid(T));
        return boost::lexical_cast<T>(token);
    }
}

// Reads the fields of one stat text into the record under construction.
class TFieldReader {
public:
    TFieldReader(TProcessStatus& record, const std::string& statText, const TTokens& tokens)
        : record_(record), statText_(statText), tokens_(tokens) {}

    // A field the request cannot do without: reported, then the failure is rethrown.
    template <class T>
    void Required(std::size_t position, T& field) {
        const std::string& token = tokens_.at(position);
        try {
            field = ConvertToken<T>(token);
        } catch (boost::bad_lexical_cast& failure) {
            Report(kEndsRecord, failure);
            throw failure;
        }
    }

    // Any other field: reported, then it takes the fallback. The report's dump
    // therefore still shows the value the field held before.
    template <class T>
    void Optional(std::size_t position, T& field, T fallback = 0) {
        const std::string& token = tokens_.at(position);
        try {
            field = ConvertToken<T>(token);
        } catch (boost::bad_lexical_cast& failure) {
            Report(kFallsBack, failure);
            field = fallback;
        }
    }

private:
    void Report(TSeverity severity, boost::bad_lexical_cast& failure) {
        record_.HandleBadCast(severity, failure, statText_, tokens_.at(0));
    }

    TProcessStatus& record_;
    const std::string& statText_;
    const TTokens& tokens_;
};

}  // namespace

TProcessStatus::TProcessStatus(std::string statText) {
    const TTokens tokens = SplitStatText(statText);
    TFieldReader field(*this, statText, tokens);
    field.Required(0, pid);
    comm = tokens.at(1);
    field.Required(2, state);
    field.Optional(3, ppid);
    field.Optional(4, pgrp);
    field.Optional(5, session);
    field.Optional(6, tty);
    field.Optional(7, tpgid);
    field.Optional(8, flags);
    field.Optional(9, minflt);
    field.Optional(10, cminflt);
    field.Optional(11, majflt);
    field.Optional(12, cmajflt);
    field.Optional(13, utime);
    field.Optional(14, stime);
    field.Required(15, cutime);
    field.Required(16, cstime);
    field.Optional(17, counter);
    field.Optional(18, priority);
    field.Optional(19, timeout);
    field.Optional(20, itrealvalue);
    field.Optional(21, starttime);
    field.Optional(22, vsize);
    field.Required(23, rss);
    field.Optional(24, rlim, kRlimFallback);
    field.Optional(25, startcode);
    field.Optional(26, endcode);
    field.Optional(27, startstack);
    field.Optional(28, kstkesp);
    field.Optional(29, kstkeip);
    field.Optional(30, signal);
    field.Optional(31, blocked);
    field.Optional(32, sigignore);
    field.Optional(33, sigcatch);
    field.Optional(34, wchan);
}

TProcessStatus::~TProcessStatus() = default;

void TProcessStatus::HandleBadCast(NZORHVK20::ILogger::EHVKLogSeverity severity,
                                   boost::bad_lexical_cast& failure, std::string statText,
                                   std::string firstToken) {
    DebugOutput(severity, "Exception Text:" + std::string(failure.what()) + " pid=" + firstToken);
    DebugOutput(severity, std::move(statText));
    std::ostringstream dump;
    dump << *this;
    DebugOutput(severity, dump.str());
}

void TProcessStatus::DebugOutput(NZORHVK20::ILogger::EHVKLogSeverity severity,
                                 std::string message) {
    // Passed on in its C-string form: nothing after an embedded NUL is logged.
    NZORHVK20::TRootObject::GetCoreLogger()->Log(severity, std::string(message.c_str()));
}

std::ostream& operator<<(std::ostream& out, const TProcessStatus& status) {
    out << "TProcessStatus for pid:" << status.pid << "  File: " << status.comm << std::endl;
    out << "  pid: " << status.pid << std::endl;
    out << "  comm: " << status.comm << std::endl;
    out << "  state: " << status.state << std::endl;
    out << "  ppid: " << status.ppid << std::endl;
    out << "  pgrp: " << status.pgrp << std::endl;
    out << "  session: " << status.session << std::endl;
    out << "  tty: " << status.tty << std::endl;
    out << "  tpgid: " << status.tpgid << std::endl;
    out << "  flags: " << status.flags << std::endl;
    out << "  minflt: " << status.minflt << std::endl;
    out << "  cminflt: " << status.cminflt << std::endl;
    out << "  majflt: " << status.majflt << std::endl;
    out << "  cmajflt: " << status.cmajflt << std::endl;
    out << "  utime: " << status.utime << std::endl;
    out << "  stime: " << status.stime << std::endl;
    out << "  cutime: " << status.cutime << std::endl;
    out << "  cstime: " << status.cstime << std::endl;
    out << "  counter: " << status.counter << std::endl;
    out << "  priority: " << status.priority << std::endl;
    out << "  timeout: " << status.timeout << std::endl;
    out << "  itrealvalue: " << status.itrealvalue << std::endl;
    out << "  starttime: " << status.starttime << std::endl;
    out << "  vsize: " << status.vsize << std::endl;
    out << "  rss: " << status.rss << std::endl;
    out << "  rlim: " << status.rlim << std::endl;
    out << "  startcode: " << status.startcode << std::endl;
    out << "  endcode: " << status.endcode << std::endl;
    out << "  startstack: " << status.startstack << std::endl;
    out << "  kstkesp: " << status.kstkesp << std::endl;
    out << "  kstkeip: " << status.kstkeip << std::endl;
    out << "  signal: " << status.signal << std::endl;
    out << "  blocked: " << status.blocked << std::endl;
    out << "  sigignore: " << status.sigignore << std::endl;
    out << "  sigcatch: " << status.sigcatch << std::endl;
    out << "  wchan: " << status.wchan << std::endl;
    return out;
}
