/*
 * Turns CIM instances into an aligned text table. The constructor settles the columns, unless they
 * must come from the first instance; Write then formats an instance into a row of finished cells,
 * and Finish measures the rows, fits the last column to the width and prints. For a tree, Write
 * also records one node per row, and Finish reorders the rows by those nodes before it measures
 * anything. How a cell reads depends first on its column's form, then on what the catalog says of
 * the property, then on the value's type.
 */
#include "runner/TableWriter.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "catalog/ClassCatalog.h"
#include "runner/PropertySelection.h"
#include "runner/TextEscape.h"

namespace hvk::runner {

using NZORHVK20::ECIMType;
using NZORHVK20::TCIMValue;

std::string FormatExecutionState(std::uint64_t state) {
    const std::string_view name = ValueNameOf(kExecutionStates, state);
    return name.empty() ? std::to_string(state) : std::string(name);
}

// The unit is the largest of the three that leaves a whole part of at least 1. For 4108288 the
// loop stops at MiB: whole is 3, the remainder 962560 rounds down to 9 tenths, and the text is
// "3.9MiB".
std::string FormatByteSize(std::uint64_t bytes, bool exactBytes) {
    if (exactBytes) return std::to_string(bytes);
    if (bytes < 1024) return std::to_string(bytes) + "B";
    static const char* const units[] = {"KiB", "MiB", "GiB"};
    std::size_t index = 0;
    std::uint64_t unit = 1024;
    while (index < 2 && bytes / unit >= 1024) unit *= 1024, ++index;
    std::uint64_t whole = bytes / unit;
    std::uint64_t tenths = ((bytes % unit) * 10 + unit / 2) / unit;
    // Rounding can carry: 2047 bytes are 1 KiB and 1023 bytes, which round to ten tenths, so the
    // text is "2.0KiB" and not "1.10KiB".
    if (tenths == 10) ++whole, tenths = 0;
    // GiB is the last unit, so there a whole part of 1024 or more stays as it is.
    if (whole == 1024 && index < 2) whole = 1, ++index;  // 1023.96 KiB reads better as 1.0 MiB
    return std::to_string(whole) + "." + std::to_string(tenths) + units[index];
}

std::string FormatMilliseconds(std::uint64_t milliseconds) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%llu:%02u:%02u.%03u",
                  static_cast<unsigned long long>(milliseconds / 3600000),
                  static_cast<unsigned>(milliseconds / 60000 % 60),
                  static_cast<unsigned>(milliseconds / 1000 % 60),
                  static_cast<unsigned>(milliseconds % 1000));
    return buffer;
}

std::string FormatCpuTime(std::uint64_t milliseconds) {
    const std::string exact = FormatMilliseconds(milliseconds);
    // Cuts the four characters of ".mmm", so part seconds are dropped and not rounded: 3723999 ms
    // gives "1:02:03".
    return exact.substr(0, exact.size() - 4);
}

std::string FormatLocalDateTime(const NZORHVK20::TCIMDateTime& when) {
    // An interval is a length of time and has no local clock reading, so it keeps its CIM text.
    if (when.IsInterval()) return when.ToString();
    const std::int64_t seconds = when.ToEpochSeconds();
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    // A 32-bit time_t cannot hold every CIM date; show those as they came.
    if (static_cast<std::int64_t>(time) != seconds || localtime_r(&time, &local) == nullptr)
        return when.ToString();
    char buffer[64];
    if (std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local) == 0)
        return when.ToString();
    return buffer;
}

std::string FormatElapsed(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;  // a clock set back since the start
    char buffer[48];
    // 93784 seconds split into 1 day, 2 hours, 3 minutes and 4 seconds, shown as "1-02:03:04".
    // Leading parts that are zero are left out down to the minutes, so 0 shows as "00:00".
    const long long days = seconds / 86400, hours = seconds / 3600 % 24;
    const int minutes = static_cast<int>(seconds / 60 % 60), rest = static_cast<int>(seconds % 60);
    if (days > 0)
        std::snprintf(buffer, sizeof buffer, "%lld-%02lld:%02d:%02d", days, hours, minutes, rest);
    else if (hours > 0)
        std::snprintf(buffer, sizeof buffer, "%02lld:%02d:%02d", hours, minutes, rest);
    else std::snprintf(buffer, sizeof buffer, "%02d:%02d", minutes, rest);
    return buffer;
}

namespace {

// The bit pattern of the value's own width read as two's complement.
std::string SignedText(const TCIMValue& value) {
    // The cast must go through the type of the same width: a kUInt16 of 65535 becomes -1, but
    // widened straight to 64 bits it would stay 65535.
    switch (value.GetType()) {
        case ECIMType::kUInt16:
            return std::to_string(static_cast<std::int16_t>(value.GetUInt16()));
        case ECIMType::kUInt32:
            return std::to_string(static_cast<std::int32_t>(value.GetUInt32()));
        default:
            return std::to_string(static_cast<std::int64_t>(value.GetUInt64()));
    }
}

// Numbers line up on the right; so do process numbers, although they are strings.
bool IsNumberColumn(const TableColumn& shown) {
    // The form decides before the property does, because these cells are computed and their look
    // does not follow from the property's own type.
    if (shown.form == ECellForm::kCpuTime || shown.form == ECellForm::kHundredths ||
        shown.form == ECellForm::kElapsed)
        return true;
    if (shown.form == ECellForm::kStateLetter || shown.form == ECellForm::kCommandLine ||
        shown.form == ECellForm::kClassName)
        return false;
    if (SortsAsNumber(shown.property)) return true;
    const PropertyFact* fact = WrittenPropertyFact(shown.property);
    // An integer with a value map is shown by name, so it lines up on the left like text.
    return fact && fact->valueMap.empty() && fact->type != CimType::kString &&
           fact->type != CimType::kDateTime && fact->type != CimType::kBoolean;
}

// A string is one word in every column but the last, which may hold blanks:
// before it a blank is escaped as \x20 too, so that column -t and awk see one
// field per cell. An empty one shows as "" anywhere, unlike a missing value.
std::string TextCell(const std::string& text, bool last) {
    if (text.empty()) return "\"\"";
    std::string cell = EscapeTerminalText(text);
    if (last) return cell;
    // The step of 4 passes over the "\x20" just put in. A backslash in the source text was doubled
    // by the escape before, so a literal "\x20" there still looks different from an escaped blank.
    for (std::size_t at = 0; (at = cell.find(' ', at)) != std::string::npos; at += 4)
        cell.replace(at, 1, "\\x20");
    return cell;
}

// Codes by their value names where the catalog has them ("Not Dedicated"),
// one cell item each.
std::string CodesCell(const std::string_view property, const std::vector<std::uint16_t>& codes) {
    // A property without a fact gives the bare numbers, as does a code its value map does not
    // name. Names that hold blanks are quoted by the join, so the items can still be told apart.
    const PropertyFact* fact = WrittenPropertyFact(property);
    std::vector<std::string> items;
    for (const std::uint16_t code : codes) {
        const std::string_view name = fact ? ValueNameOf(fact->valueMap, code) : std::string_view();
        items.push_back(name.empty() ? std::to_string(code) : std::string(name));
    }
    return JoinTerminalItems(items);
}

std::string ValueCell(const std::string_view property, const TCIMValue& value, bool exactBytes,
                      bool last) {
    const ECIMType type = value.GetType();
    // The order of the tests is the precedence: a value name wins over the unit, the unit over the
    // sign, and the plain number is what remains. A code missing from the value map falls through
    // to the later tests.
    if (const std::optional<std::uint64_t> integer = IntegerValue(value)) {
        const std::uint64_t number = *integer;
        const PropertyFact* fact = WrittenPropertyFact(property);
        if (fact && !ValueNameOf(fact->valueMap, number).empty())
            return std::string(ValueNameOf(fact->valueMap, number));
        if (fact && fact->unit == "Bytes") return FormatByteSize(number, exactBytes);
        if (fact && fact->unit == "MilliSeconds") return FormatMilliseconds(number);
        if (IsSignedValue(property)) return SignedText(value);
        return std::to_string(number);
    }
    if (type == ECIMType::kDateTime) return FormatLocalDateTime(value.GetDateTime());
    if (type == ECIMType::kStringArray) return JoinTerminalItems(value.GetStringArray());
    if (type == ECIMType::kUInt16Array) return CodesCell(property, value.GetUInt16Array());
    if (type == ECIMType::kSInt16 || type == ECIMType::kBoolean) return value.ToString();
    // The types tested above have returned by now; what is left is read as a string.
    return TextCell(value.GetString(), last);
}

const TCIMValue* IntegerProperty(const NZORHVK20::ICIMInstance& instance,
                                 std::string_view property) {
    const TCIMValue* value = instance.FindProperty(std::string(property));
    // Null stands for both a missing property and one that is not an integer, so callers may
    // dereference IntegerValue of the result without a further test.
    return value && IntegerValue(*value) ? value : nullptr;
}

// More than one class, whatever the case of the names given.
bool SeveralClasses(const std::vector<std::string>& classes) {
    // front() is read only inside the loop, so an empty list is fine and counts as not several.
    for (const std::string& name : classes)
        if (!CimNameEquals(name, classes.front())) return true;
    return false;
}

std::string Text(const NZORHVK20::ICIMInstance& instance, const char* property) {
    const TCIMValue* value = instance.FindProperty(property);
    return value && value->GetType() == ECIMType::kString ? value->GetString() : std::string();
}

// The column the tree's art goes in: the command, else the last one.
std::size_t ArtColumn(const std::vector<TableColumn>& columns) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].form == ECellForm::kCommandLine || columns[i].property == "Name" ||
            columns[i].property == "Parameters")
            return i;
    }
    // The 0 for an empty list is no valid index; DrawTreeRows compares it with the row's size
    // before using it.
    return columns.empty() ? 0 : columns.size() - 1;
}

}  // namespace

TableWriter::TableWriter(std::ostream& out, WriterOptions options)
    : out_(out),
      exactBytes_(options.exactBytes),
      header_(options.header),
      width_(options.width),
      now_(std::time(nullptr)) {
    // treeMatches_ doubles as the tree switch: left empty, it tests false in Write and Finish, and
    // no nodes are kept.
    if (options.tree) treeMatches_ = std::move(options.matches);
    if (SeveralClasses(options.classes)) AddColumn(TableColumn{"CLASS", "", ECellForm::kClassName});
    const ClassView* view = nullptr;
    // The first class that has a view supplies the columns for all the classes asked for.
    for (const std::string& name : options.classes) {
        if ((view = FindClassView(name)) != nullptr) break;
    }
    // Explicit columns come first, then the view if no properties were named, then the named
    // properties or the catalog's names. The CLASS column, if any, is already in place before
    // them.
    if (!options.columns.empty()) {
        for (const TableColumn& shown : options.columns) AddColumn(shown);
        return;
    }
    if (options.properties.empty() && view) {
        for (const TableColumn& shown : view->columns) AddColumn(shown);
        return;
    }
    names_ = options.properties.empty() ? WrittenPropertyNames(options.classes)
                                        : std::move(options.properties);
    // names_ has to be complete before the first column is added: the columns hold views into its
    // strings, and growing the vector afterwards could move them.
    for (const std::string& name : names_) AddColumn(TableColumn{name, name});
    columnsFromInstance_ = names_.empty();
}

void TableWriter::AddColumn(const TableColumn& shown) {
    columns_.push_back(Column{shown, IsNumberColumn(shown)});
}

std::string TableWriter::Cell(const Column& column, const NZORHVK20::ICIMInstance& instance,
                              bool last) const {
    const TableColumn& shown = column.shown;
    // Forms that need a value of a certain type check for it and give "-" when it is missing or of
    // another type.
    if (shown.form == ECellForm::kClassName)
        return TextCell(std::string(ShortClassName(instance.GetClassName())), last);
    if (shown.form == ECellForm::kElapsed) {
        const TCIMValue* value = instance.FindProperty(std::string(shown.property));
        if (!value || value->GetType() != ECIMType::kDateTime || value->GetDateTime().IsInterval())
            return "-";
        // now_ is taken when the writer is made, so a process that started later gives a negative
        // difference, which FormatElapsed shows as "00:00".
        return FormatElapsed(static_cast<std::int64_t>(now_) -
                             value->GetDateTime().ToEpochSeconds());
    }
    if (shown.form == ECellForm::kStateLetter) {
        const TCIMValue* state = IntegerProperty(instance, shown.property);
        if (!state) return "-";
        const std::string_view letter = ValueNameOf(kStateLetters, *IntegerValue(*state));
        return letter.empty() ? std::to_string(*IntegerValue(*state)) : std::string(letter);
    }
    if (shown.form == ECellForm::kHundredths) {
        const TCIMValue* value = IntegerProperty(instance, shown.property);
        if (!value) return "-";
        // 1205 hundredths become "12.05"; without the added zero the fraction 5 would read as
        // "12.5".
        const std::uint64_t hundredths = *IntegerValue(*value);
        const std::string fraction = std::to_string(hundredths % 100);
        return std::to_string(hundredths / 100) + "." + (fraction.size() < 2 ? "0" : "") + fraction;
    }
    if (shown.form == ECellForm::kCpuTime) {
        const TCIMValue* first = IntegerProperty(instance, shown.property);
        const TCIMValue* second = IntegerProperty(instance, shown.plus);
        if (!first || !second) return "-";
        // The sum is taken before the part seconds are dropped: 1500 ms and 700 ms give "0:00:02",
        // where cutting them one by one would lose a second.
        return FormatCpuTime(*IntegerValue(*first) + *IntegerValue(*second));
    }
    const TCIMValue* value = instance.FindProperty(std::string(shown.property));
    // A command line that is missing, empty or not a string array is replaced by the name from the
    // plus property in square brackets.
    if (shown.form == ECellForm::kCommandLine &&
        !(value && value->GetType() == ECIMType::kStringArray &&
          !value->GetStringArray().empty())) {
        const TCIMValue* name = instance.FindProperty(std::string(shown.plus));
        if (!name || name->GetType() != ECIMType::kString) return "-";
        return TextCell("[" + name->GetString() + "]", last);
    }
    return value ? ValueCell(shown.property, *value, exactBytes_, last) : "-";
}

void TableWriter::Write(const NZORHVK20::ICIMInstance& instance) {
    if (columnsFromInstance_) {  // a class the catalog does not know: its first instance's
        columnsFromInstance_ = false;
        // names_ is empty here, and it is filled in one loop and viewed in the next, so the
        // strings stay put once the columns refer to them. Properties that only later instances
        // have get no column.
        for (const auto& property : instance.GetProperties()) names_.push_back(property.first);
        for (const std::string& name : names_) AddColumn(TableColumn{name, name});
    }
    std::vector<std::string> cells;
    cells.reserve(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i)
        cells.push_back(Cell(columns_[i], instance, i + 1 == columns_.size()));
    rows_.push_back(std::move(cells));
    // The node goes in right after its row, so a node's index is also its row's index;
    // DrawTreeRows relies on that.
    if (treeMatches_)
        treeNodes_.push_back(
            {Text(instance, "Handle"), Text(instance, "ParentProcessID"), treeMatches_(instance)});
}

void TableWriter::DrawTreeRows() {
    std::vector<TableColumn> shown;
    for (const Column& column : columns_) shown.push_back(column.shown);
    const std::size_t art = ArtColumn(shown);
    std::vector<std::vector<std::string>> drawn;
    // The lines come in drawing order, and line.node picks the row to move out. This needs a node
    // to appear at most once, since its row is empty after the move; a row that no line names
    // drops out of the table.
    for (TreeLine& line : DrawTree(treeNodes_)) {
        std::vector<std::string>& row = rows_[line.node];
        if (art < row.size()) row[art] = line.art + (line.ancestor ? kAncestorMark : "") + row[art];
        drawn.push_back(std::move(row));
    }
    rows_ = std::move(drawn);
    treeNodes_.clear();
}

void TableWriter::WriteRow(const std::vector<std::string>& cells,
                           const std::vector<std::size_t>& widths) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const bool last = i + 1 == cells.size();
        // Only the last cell is cut, and only with a width set; the earlier columns keep their
        // full text.
        const std::string cell = last && width_ > 0 ? CutToWidth(cells[i], widths[i]) : cells[i];
        // min keeps the unsigned subtraction from wrapping around if a cell is wider than its
        // column.
        const std::string padding(widths[i] - std::min(widths[i], DisplayWidth(cell)), ' ');
        if (i > 0) line += ' ';
        if (columns_[i].rightAligned) {
            line += padding + cell;
        } else {
            line += cell;
            if (!last) line += padding;  // no trailing blanks after the last column
        }
    }
    // For a line of blanks alone find_last_not_of gives npos, and adding 1 wraps to 0, so the
    // whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);  // an empty last cell leaves no blank behind
    out_ << line << '\n';
}

void TableWriter::Finish() {
    // Must come before the widths are measured, because the art and the ancestor mark make their
    // cells wider.
    if (treeMatches_) DrawTreeRows();
    std::vector<std::string> header;
    std::vector<std::size_t> widths;
    for (const Column& column : columns_) {
        header.emplace_back(EscapeTerminalText(column.shown.header));
        // A header that is not printed must not widen its column, so it counts as 0.
        widths.push_back(header_ ? DisplayWidth(header.back()) : 0);
    }
    for (const auto& row : rows_) {
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
    if (width_ > 0 && !widths.empty()) {
        // What the columns before the last one take, their blanks included.
        std::size_t before = 0;
        for (std::size_t i = 0; i + 1 < widths.size(); ++i) before += widths[i] + 1;
        // With a width of 80 and 30 columns taken before it, the last column gets at most 50. When
        // the others already fill the width it keeps 1, room for the cut mark alone.
        widths.back() = std::min(widths.back(), before < width_ ? width_ - before : 1);
    }
    if (header_ && !columns_.empty()) WriteRow(header, widths);
    for (const auto& row : rows_) WriteRow(row, widths);
    rows_.clear();
    out_.flush();
}

}  // namespace hvk::runner
