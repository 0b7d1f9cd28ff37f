/*
 * Turns the name of an output format into a ready chain of writers. MakeInstanceWriter builds the
 * writer for the format and, when there is a sort order, puts a SortingWriter in front that owns
 * it and passes the instances on at Finish. One table of names serves both the parser and the list
 * of accepted names, so the two cannot drift apart.
 */
#include "runner/InstanceWriter.h"

#include <utility>

#include "runner/CsvWriter.h"
#include "runner/InstanceSorter.h"
#include "runner/JsonWriter.h"
#include "runner/MofWriter.h"
#include "runner/PropertySelection.h"
#include "runner/TableWriter.h"

namespace hvk::runner {

InstanceWriter::~InstanceWriter() = default;

namespace {

constexpr std::pair<const char*, EOutputFormat> kFormats[] = {
    {"table", EOutputFormat::kTable},     {"json", EOutputFormat::kJson},
    {"jsonl", EOutputFormat::kJsonLines}, {"mof", EOutputFormat::kMof},
    {"csv", EOutputFormat::kCsv},
};

}  // namespace

// The match is exact and case matters: "json" is found, "JSON" gives nullopt.
std::optional<EOutputFormat> ParseOutputFormat(const std::string& name) {
    for (const auto& [text, format] : kFormats) {
        if (name == text) return format;
    }
    return std::nullopt;
}

std::vector<std::string> OutputFormatNames() {
    std::vector<std::string> names;
    for (const auto& format : kFormats) names.emplace_back(format.first);
    return names;
}

namespace {

std::unique_ptr<InstanceWriter> MakeFormatWriter(EOutputFormat format, std::ostream& out,
                                                 WriterOptions options) {
    switch (format) {
        case EOutputFormat::kJson:
            return std::make_unique<JsonWriter>(out, std::move(options.properties), false);
        case EOutputFormat::kJsonLines:
            return std::make_unique<JsonWriter>(out, std::move(options.properties), true,
                                                options.blocks);
        case EOutputFormat::kMof:
            return std::make_unique<MofWriter>(out, std::move(options.properties));
        case EOutputFormat::kCsv: {
            // With no selection the columns come from the classes asked for, so they are fixed
            // before the first instance arrives.
            std::vector<std::string> columns = options.properties.empty()
                                                   ? WrittenPropertyNames(options.classes)
                                                   : std::move(options.properties);
            return std::make_unique<CsvWriter>(out, std::move(columns), options.header);
        }
        case EOutputFormat::kTable:
            break;
    }
    return std::make_unique<TableWriter>(out, std::move(options));
}

}  // namespace

std::unique_ptr<InstanceWriter> MakeInstanceWriter(EOutputFormat format, std::ostream& out,
                                                   WriterOptions options) {
    // Taken out before options is moved on below: the format's writer sees an empty sort, and the
    // order lives only in the SortingWriter.
    std::vector<SortKey> order = std::move(options.sort);
    // The tree puts siblings in process number order itself.
    if (order.empty() && format == EOutputFormat::kTable && !options.tree)
        order = DefaultTableOrder();
    auto writer = MakeFormatWriter(format, out, std::move(options));
    // Without an order there is no wrapper, and each Write reaches the format's writer directly,
    // in commit order.
    if (order.empty()) return writer;
    return std::make_unique<SortingWriter>(std::move(writer), std::move(order));
}

}  // namespace hvk::runner
