// The key reference in docs/configuration.md says what the schema and the
// loader say: every key once, where it stands, its type, default and range,
// and the commented example names the same keys. A key added to the loader
// and schema but not the reference, or a default changed in one place, fails.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_loader.h"

namespace {

// The reference page, the schema and the example are all read from the source tree under
// VX_SOURCE_DIR. The schema test reads the same schema and example.
const std::string reference_path = std::string(VX_SOURCE_DIR) + "/docs/configuration.md";
const std::string schema_path = std::string(VX_SOURCE_DIR) + "/examples/sink-http.schema.json";
const std::string example_path = std::string(VX_SOURCE_DIR) + "/examples/sink-http.json";

std::string ReadText(const std::string &path)
{
    std::ifstream in(path);
    // This is EXPECT rather than ASSERT, so an unreadable file records a failure and yields an
    // empty text. An empty reference then gives no rows, and the first test stops on that.
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

std::string Trim(const std::string &text)
{
    // Only spaces and tabs count as blank. For example, " a b\t" becomes "a b", and an all-blank
    // text becomes "".
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

std::string WithoutBackticks(std::string text)
{
    // This removes every backtick in the text, not only the ones at each end, and then trims.
    std::erase(text, '`');
    return Trim(text);
}

// The cells of a Markdown table line; a "|" inside a code span is text.
std::vector<std::string> Cells(const std::string &line)
{
    std::vector<std::string> cells;
    std::string cell;
    // A backtick flips the code flag and is still kept in the cell, so "| `\"a|b\"` | x |" gives
    // the cells "`\"a|b\"`" and "x".
    bool code = false;
    for (char c : Trim(line)) {
        if (c == '`') code = !code;
        if (c == '|' && !code) {
            cells.push_back(Trim(cell));
            cell.clear();
        }
        else
            cell += c;
    }
    // The text after the last unquoted "|" is the final cell.
    cells.push_back(Trim(cell));
    // The line's leading and closing "|" leave an empty cell at each end.
    if (!cells.empty() && cells.front().empty()) cells.erase(cells.begin());
    // At most one empty cell is dropped at each end. A row with no closing "|" keeps its last
    // cell, and a deliberately empty first or last column is dropped too.
    if (!cells.empty() && cells.back().empty()) cells.pop_back();
    return cells;
}

// A header matches only if its cells equal these words exactly and in this order. Header cells
// keep their backticks, so the header must be plain words.
const std::vector<std::string> columns = { "key", "where", "type", "default", "range", "meaning" };

// One row of a key table: its cells by column, and its line for messages.
struct Row {
    std::map<std::string, std::string> cells;
    // The row's 1-based line number in the page, used in messages where the key cannot be trusted.
    size_t line;
};

// The rows of every table of the page whose header is `columns`.
std::vector<Row> KeyRows(const std::string &markdown)
{
    std::vector<Row> rows;
    std::istringstream in(markdown);
    std::string line;
    size_t number = 0;
    // The state is Outside until a header line equals `columns`. The next table line (the |---|
    // rule) is then skipped unchecked as Separator. Every table line after it is Body, until a
    // line that does not start with "|" ends the table.
    enum { Outside, Separator, Body } state = Outside;
    while (std::getline(in, line)) {
        number++;
        // Any line whose first non-blank character is "|" counts as a table line. A blank or prose
        // line resets the state, so rows after it need a new header.
        const bool table_line = Trim(line).starts_with("|");
        if (!table_line) {
            state = Outside;
            continue;
        }
        const std::vector<std::string> cells = Cells(line);
        if (state == Outside) {
            // A table with any other header is passed over whole, because its later lines never
            // leave Outside.
            if (cells == columns) state = Separator;
            continue;
        }
        if (state == Separator) {
            state = Body;
            continue;
        }
        Row row{ {}, number };
        // Cells are filled for as many columns as both the row and `columns` have. Any extras past
        // the sixth are dropped here and reported through the "cells" entry.
        for (size_t i = 0; i < cells.size() && i < columns.size(); i++) row.cells[columns[i]] = cells[i];
        // A row with a cell too many or too few keeps what it has; the
        // comparison names it.
        if (cells.size() != columns.size()) row.cells["cells"] = std::to_string(cells.size());
        rows.push_back(std::move(row));
    }
    return rows;
}

// 4294967295 as 4,294,967,295.
std::string Grouped(uint64_t number)
{
    std::string digits = std::to_string(number);
    // Commas are inserted from the right so that earlier positions stay valid. For example,
    // "4294967295" (10 digits) gets commas at 7, 4 and 1. The int cast makes the loop run zero
    // times for fewer than four digits.
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<size_t>(i), ",");
    return digits;
}

std::string ScopeText(htsKeyScope scope)
{
    // These texts must equal the reference's "where" column word for word.
    switch (scope) {
    case htsKeyScope::TopLevel: return "top level";
    case htsKeyScope::Channel: return "channel";
    case htsKeyScope::Both: return "channel, top level";
    }
    // This is reached only for a value outside the three named scopes.
    return "?";
}

std::string TypeText(const nlohmann::json &definition)
{
    // "—" is the em dash the reference uses for no value.
    if (!definition.contains("type")) return "—";
    if (definition["type"].is_string()) return definition["type"].get<std::string>();
    std::string text;
    // An array of types is joined in schema order. For example, ["integer","string"] gives
    // "integer or string".
    for (const auto &type : definition["type"]) text += (text.empty() ? "" : " or ") + type.get<std::string>();
    return text;
}

// The values a definition takes, in the words of the reference's "range"
// column. A keyword the reference has no words for fails the test rather
// than going unsaid.
std::string RangeText(const std::string &key, const nlohmann::json &definition)
{
    static const std::set<std::string> known = { "description", "type", "default", "enum", "const", "oneOf",
        "minimum", "maximum", "minItems", "maxItems", "items", "minLength", "additionalProperties" };
    // An unknown keyword records a non-fatal failure, but the range text is still built from the
    // known keywords. Keywords such as "default" and "additionalProperties" are accepted and add
    // no words.
    for (const auto &[keyword, unused] : definition.items())
        if (!known.count(keyword)) ADD_FAILURE() << key << ": the reference has no words for \"" << keyword << "\"";

    auto join = [](const std::vector<std::string> &parts, const std::string &separator) {
        std::string text;
        for (const std::string &part : parts) text += (text.empty() ? "" : separator) + part;
        return text;
    };
    std::vector<std::string> parts;
    // An enum takes precedence over every other keyword. Its values are dumped as JSON, so strings
    // keep their quotes: ["none","gzip"] gives "\"none\", \"gzip\"". That matches a cell `"none"`,
    // `"gzip"` once its backticks are removed.
    if (definition.contains("enum")) {
        for (const auto &value : definition["enum"]) parts.push_back(value.dump());
        return join(parts, ", ");
    }
    if (definition.contains("const")) return definition["const"].dump();
    // Each option is worded recursively and joined with " or ". For example, {"const":"auto"} and
    // {"minimum":1,"maximum":1024} give "\"auto\" or 1 to 1,024".
    if (definition.contains("oneOf")) {
        for (const auto &option : definition["oneOf"]) parts.push_back(RangeText(key, option));
        return join(parts, " or ");
    }
    // The bounds are read as unsigned integers and printed with grouped digits. Minimum 1 with
    // maximum 1024 gives "1 to 1,024", and a minimum alone gives ">= 1".
    const bool low = definition.contains("minimum"), high = definition.contains("maximum");
    if (low && high)
        parts.push_back(Grouped(definition["minimum"].get<uint64_t>()) + " to " +
            Grouped(definition["maximum"].get<uint64_t>()));
    else if (low)
        parts.push_back(">= " + Grouped(definition["minimum"].get<uint64_t>()));
    else if (high)
        parts.push_back("<= " + Grouped(definition["maximum"].get<uint64_t>()));
    // Item counts are dumped as they stand, without digit grouping. The parts are joined in a
    // fixed order: bounds, item counts, length, then items.
    if (definition.contains("minItems")) parts.push_back("at least " + definition["minItems"].dump());
    if (definition.contains("maxItems")) parts.push_back("at most " + definition["maxItems"].dump());
    // A minimum length of 1 is worded as "non-empty". Any other length is worded as "at least N
    // characters".
    if (definition.contains("minLength"))
        parts.push_back(definition["minLength"] == 1 ? "non-empty"
                                                     : "at least " + definition["minLength"].dump() + " characters");
    if (definition.contains("items")) {
        const std::string each = RangeText(key, definition["items"]);
        // Items with no words of their own add nothing. With minItems 1 and items {"minLength":1},
        // the text is "at least 1, each non-empty".
        if (each != "—") parts.push_back("each " + each);
    }
    // A definition with only a type and a description yields "—".
    return parts.empty() ? "—" : join(parts, ", ");
}

// A key as the schema defines it: where it stands and its definition.
struct SchemaKey {
    htsKeyScope scope;
    nlohmann::json definition;
};

std::map<std::string, SchemaKey> SchemaKeys(const nlohmann::json &schema)
{
    std::map<std::string, SchemaKey> keys;
    // Assignment overwrites, so a name defined in more than one place keeps the scope of the later
    // place: channel wins over top level, which wins over both. at() throws if one of these places
    // is absent from the schema.
    const std::pair<nlohmann::json::json_pointer, htsKeyScope> places[] = {
        { nlohmann::json::json_pointer("/$defs/settings/properties"), htsKeyScope::Both },
        { nlohmann::json::json_pointer("/properties"), htsKeyScope::TopLevel },
        { nlohmann::json::json_pointer("/$defs/channel/properties"), htsKeyScope::Channel },
    };
    for (const auto &[pointer, scope] : places)
        for (const auto &[name, definition] : schema.at(pointer).items()) keys[name] = { scope, definition };
    return keys;
}

// What the loader takes for each key a file leaves out; null where the
// choice is left to libcurl or the key has no value of its own.
nlohmann::json LoaderDefaults()
{
    // Reading an empty object makes every key take the loader's own fallback.
    std::istringstream in("{}");
    htsExpansionVariables vars;
    const htsConfiguration config = htsReadConfiguration("reference", "empty.json", in, vars);
    // Describe supplies the per-channel values. The four top-level settings are added by hand,
    // with delivery turned into the word the schema uses.
    nlohmann::json values = config.defaults.Describe();
    values["delivery"] = config.delivery == htsDeliveryMode::parallel ? "parallel" : "serial";
    values["metrics_file"] = config.metrics_file;
    values["metrics_interval_ms"] = config.metrics_interval_ms;
    values["link_max_bytes_per_second"] = config.link_max_bytes_per_second;
    return values;
}

// The default cell: a JSON value (`30`, `[200]`, `"none"`) or "—" for none,
// either followed by words in brackets. Discarded when it is neither.
struct DefaultCell {
    // This is false when the cell says "—". The value is then null, and the schema must have no
    // default.
    bool given;
    nlohmann::json value;
};

DefaultCell ParseDefault(const std::string &cell)
{
    std::string text = WithoutBackticks(cell);
    // A note in brackets is cut off at the first " (". So "— (no spool)" becomes "—", and "`30`
    // (seconds)" becomes "30".
    const size_t note = text.find(" (");
    if (note != std::string::npos) text = text.substr(0, note);
    if (text == "—") return { false, nullptr };
    // Parsing without exceptions yields a discarded value for text that is not JSON, such as
    // "none". Differences reports this instead of comparing it.
    return { true, nlohmann::json::parse(text, nullptr, false) };
}

// The quoted texts of a cell ("serial", "parallel").
std::set<std::string> QuotedTexts(const std::string &cell)
{
    std::set<std::string> texts;
    // The text between two quotes is taken as it stands, with no handling of escapes.
    static const std::regex quoted("\"([^\"]*)\"");
    const std::string text = WithoutBackticks(cell);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), quoted); it != std::sregex_iterator(); ++it)
        texts.insert((*it)[1]);
    return texts;
}

// Every way the reference's rows differ from the schema, the loader's keys
// and defaults, and the keys the example names; one line each, naming the key.
std::vector<std::string> Differences(const std::vector<Row> &rows, const nlohmann::json &schema,
    const nlohmann::json &loader_defaults, const std::set<std::string> &example_keys)
{
    std::vector<std::string> found;
    // The message shows both sides. For example: retries: default is "x" in the reference, "0"
    // expected.
    auto differ = [&](const std::string &key, const std::string &what, const std::string &reference,
                      const std::string &expected) {
        found.push_back(key + ": " + what + " is \"" + reference + "\" in the reference, \"" + expected +
            "\" expected");
    };
    // This is a mutable copy. Each schema key is erased once its row is checked, so what remains
    // at the end is the set of undocumented keys.
    std::map<std::string, SchemaKey> schema_keys = SchemaKeys(schema);
    std::map<std::string, htsConfigKey> loader_keys;
    // emplace keeps the first entry when two loader keys share a name.
    for (htsConfigKey &key : htsConfigurationKeys()) loader_keys.emplace(key.name, std::move(key));

    std::set<std::string> documented;
    for (const Row &row : rows) {
        const std::string line = "line " + std::to_string(row.line);
        // A row with the wrong cell count is named by its line, because its key column may be
        // shifted. None of its other checks run.
        if (row.cells.count("cells")) {
            found.push_back(line + ": " + row.cells.at("cells") + " cells, 6 expected");
            continue;
        }
        // The key cell must be a JSON string once backticks are removed. So `"retries"` gives
        // retries, while a bare retries fails to parse.
        const nlohmann::json quoted = nlohmann::json::parse(WithoutBackticks(row.cells.at("key")), nullptr, false);
        if (!quoted.is_string()) {
            found.push_back(line + ": the key cell is no quoted name: " + row.cells.at("key"));
            continue;
        }
        const std::string key = quoted.get<std::string>();
        // A repeated row is reported and skipped. The first row for the key is the one that is
        // checked.
        if (!documented.insert(key).second) {
            found.push_back(key + ": in the reference twice");
            continue;
        }
        if (WithoutBackticks(row.cells.at("meaning")).empty()) found.push_back(key + ": no meaning given");
        if (!example_keys.count(key)) found.push_back(key + ": in the reference, but the example never names it");

        const std::string where = WithoutBackticks(row.cells.at("where"));
        const std::string type = WithoutBackticks(row.cells.at("type"));
        auto loader = loader_keys.find(key);
        // The loader checks and the schema checks are independent. A key the loader lacks is still
        // compared with the schema.
        if (loader == loader_keys.end())
            found.push_back(key + ": in the reference, but the loader reads no such key");
        else {
            if (where != ScopeText(loader->second.scope))
                differ(key, "where (to the loader)", where, ScopeText(loader->second.scope));
            // The loader has one type, so only the text before " or " is compared. For example,
            // "integer or string" is compared as "integer".
            if (type.substr(0, type.find(" or ")) != loader->second.type)
                differ(key, "type (to the loader)", type, loader->second.type);
            if (!loader->second.choices.empty()) {
                const std::set<std::string> choices(loader->second.choices.begin(), loader->second.choices.end());
                // The quoted texts of the range cell must equal the loader's choices as a set. A
                // missing choice fails, and so does an extra quoted word.
                if (QuotedTexts(row.cells.at("range")) != choices)
                    found.push_back(key + ": the range does not list the loader's choices");
            }
        }

        auto it = schema_keys.find(key);
        // Where, type, range and default are all taken from the schema, so nothing more can be
        // checked for this key.
        if (it == schema_keys.end()) {
            found.push_back(key + ": in the reference, but not in the schema");
            continue;
        }
        const auto &[scope, definition] = it->second;
        if (where != ScopeText(scope)) differ(key, "where", where, ScopeText(scope));
        if (type != TypeText(definition)) differ(key, "type", type, TypeText(definition));
        const std::string range = WithoutBackticks(row.cells.at("range"));
        // This compares the range cell (without backticks) with RangeText. The cell must be worded
        // exactly as RangeText words it.
        if (range != RangeText(key, definition)) differ(key, "range", range, RangeText(key, definition));

        // There are three default checks, in order. First, the cell must parse. Next, it must
        // agree with the schema in presence and in value. Only then is it compared with a non-null
        // loader default. For example, reference 300, schema 300 and loader 120 is reported as
        // "default (to the loader)".
        const DefaultCell fallback = ParseDefault(row.cells.at("default"));
        const std::string cell = WithoutBackticks(row.cells.at("default"));
        if (fallback.given && fallback.value.is_discarded())
            found.push_back(key + ": the default \"" + cell + "\" is neither a JSON value nor —");
        else if (fallback.given != definition.contains("default") ||
            (fallback.given && fallback.value != definition["default"]))
            differ(key, "default", cell, definition.contains("default") ? definition["default"].dump() : "—");
        else if (fallback.given && loader_defaults.contains(key) && !loader_defaults[key].is_null() &&
            fallback.value != loader_defaults[key])
            differ(key, "default (to the loader)", cell, loader_defaults[key].dump());
        // Keys still left after the loop are the ones the reference never lists.
        schema_keys.erase(it);
    }
    for (const auto &[key, unused] : schema_keys) found.push_back(key + ": in the schema, but not in the reference");
    // The loader and example checks use `documented`, so a key whose row was malformed counts as
    // missing as well.
    for (const auto &[key, unused] : loader_keys)
        if (!documented.count(key)) found.push_back(key + ": read by the loader, but not in the reference");
    for (const std::string &key : example_keys)
        if (!documented.count(key)) found.push_back(key + ": named by the example, but not in the reference");
    return found;
}

// The example with its comments apart: the JSON outside them, and their text.
struct Commented {
    std::string json;
    std::string comments;
};

Commented SplitComments(const std::string &text)
{
    Commented out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '"') {
            const size_t begin = i;
            for (i++; i < text.size() && text[i] != '"'; i++)
                if (text[i] == '\\') i++;
            out.json += text.substr(begin, i - begin + 1);
        }
        else if (text.compare(i, 2, "//") == 0) {
            // Only the comment text goes to comments. Setting i to end - 1 leaves the newline
            // itself to be copied into the JSON on the next step. A comment at the very end of the
            // text has no newline.
            const size_t end = std::min(text.find('\n', i), text.size());
            out.comments += text.substr(i + 2, end - i - 2) + "\n";
            i = end - 1;
        }
        else if (text.compare(i, 2, "/*") == 0) {
            const size_t end = std::min(text.find("*/", i + 2), text.size());
            out.comments += text.substr(i + 2, end - i - 2) + "\n";
            i = end + 1;
        }
        else
            out.json += text[i];
    }
    return out;
}

// The keys the commented example names: those it sets, at the top level and
// in its channels, those it shows commented out at the start of a line
// (`// "retries": 0,`), and those its comments list at the start of a line
// before their explanation, set off by two spaces or more (`"tls_ca_file",
// "tls_ca_path"   the authority ...`). Channel and header names are not
// keys, nor are values quoted in the prose (`"auto": the channel ...`).
std::set<std::string> ExampleKeys(const std::string &text)
{
    std::set<std::string> keys;
    const Commented example = SplitComments(text);
    // Parsing throws on a malformed example, which fails the calling test.
    const nlohmann::json root = nlohmann::json::parse(example.json);
    // Every top-level name is taken, "channels" included. Only within "channels" does it go one
    // level deeper, so channel names are skipped while the keys inside each channel are taken.
    for (const auto &[key, value] : root.items()) {
        keys.insert(key);
        if (key != "channels") continue;
        for (const auto &[name, channel] : value.items())
            for (const auto &[channel_key, unused] : channel.items()) keys.insert(channel_key);
    }
    // This matches a commented-out setting. For example, " \"retries\": 0," gives retries.
    static const std::regex shown("^\\s*\"([a-z][a-z0-9_]*)\"\\s*:");
    // This matches one or more quoted names separated by commas, followed by two or more spaces or
    // the end of the line. "\"auto\": the channel" fails because a colon follows the name.
    static const std::regex listed("^\\s*\"[a-z][a-z0-9_]*\"(\\s*,\\s*\"[a-z][a-z0-9_]*\")*(\\s{2,}|$)");
    static const std::regex name("\"([a-z][a-z0-9_]*)\"");
    std::istringstream lines(example.comments);
    std::string line;
    std::smatch list;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, list, shown)) keys.insert(list[1].str());
        // Names are pulled from the matched prefix only. Quoted words later in that line's prose
        // are not keys.
        if (!std::regex_search(line, list, listed)) continue;
        const std::string names = list.str();
        for (auto it = std::sregex_iterator(names.begin(), names.end(), name); it != std::sregex_iterator(); ++it)
            keys.insert((*it)[1]);
    }
    return keys;
}

std::string Listed(const std::vector<std::string> &lines)
{
    std::string text;
    // Each difference goes on its own indented line under the failure's heading.
    for (const std::string &line : lines) text += "\n  " + line;
    return text;
}

TEST(ConfigReference, AgreesWithTheSchemaTheLoaderAndTheExample)
{
    // ASSERT stops the test here. A reference with no key table would otherwise produce a flood of
    // "not in the reference" lines instead of this one message.
    const std::vector<Row> rows = KeyRows(ReadText(reference_path));
    ASSERT_FALSE(rows.empty()) << "no table headed | key | where | type | default | range | meaning | in "
                               << reference_path;
    // All differences are gathered first and then reported in one failure, so a single run shows
    // every drift.
    const std::vector<std::string> found = Differences(rows,
        nlohmann::json::parse(ReadText(schema_path)), LoaderDefaults(), ExampleKeys(ReadText(example_path)));
    EXPECT_TRUE(found.empty()) << "docs/configuration.md's key table:" << Listed(found);
}

// Each edit of the reference is a drift the comparison must name, with the
// key it concerns; a parser that read no rows, or a check that compared
// nothing, would let them all pass.
TEST(ConfigReference, NamesEachKindOfDrift)
{
    const std::string reference = ReadText(reference_path);
    const nlohmann::json schema = nlohmann::json::parse(ReadText(schema_path));
    const nlohmann::json loader_defaults = LoaderDefaults();
    const std::set<std::string> example_keys = ExampleKeys(ReadText(example_path));

    // Replaces the first occurrence of `from` in the row of `key`.
    auto edited = [&](const std::string &key, const std::string &from, const std::string &to) {
        // A row is found by its key cell exactly as the page writes it.
        const std::string start = "| `\"" + key + "\"` |";
        const size_t row = reference.find(start);
        EXPECT_NE(row, std::string::npos) << key << " has no row to edit";
        // The search starts after the key cell, so `from` is never taken from the key itself. It
        // must lie before the row's newline.
        const size_t at = reference.find(from, row + start.size());
        EXPECT_LT(at, reference.find('\n', row)) << key << "'s row has no \"" << from << "\"";
        std::string text = reference;
        return text.replace(at, from.size(), to);
    };
    auto without_row = [&](const std::string &key) {
        const size_t row = reference.find("| `\"" + key + "\"` |");
        std::string text = reference;
        // The row's trailing newline is removed too, so the table stays contiguous.
        return text.erase(row, reference.find('\n', row) + 1 - row);
    };
    // Which of the three the drift is in: the reference, the loader's
    // defaults, or the keys the example names.
    struct Case {
        const char *drift;
        std::string reference;
        nlohmann::json loader_defaults;
        std::set<std::string> example_keys;
        // What the comparison must say about it.
        std::string said;
    };
    // This adds a key that neither the loader nor the schema has.
    const std::string extra = "| `\"spool_folder\"` | channel, top level | string | `\"\"` | — | A folder. |\n";
    std::string added = reference;
    // The extra row is inserted just before spool_dir's row, so it falls inside the key table.
    added.insert(added.find("| `\"spool_dir\"` |"), extra);
    std::string twice = reference;
    const size_t retries = twice.find("| `\"retries\"` |");
    // The retries row is copied and placed directly before itself, so the second copy is the one
    // reported.
    twice.insert(retries, twice.substr(retries, twice.find('\n', retries) + 1 - retries));
    nlohmann::json loader_changed = loader_defaults;
    // Only the loader's value changes. The reference and the schema still agree with each other,
    // which is the one case in which the loader comparison runs.
    loader_changed["timeout_transfer"] = 120;
    std::set<std::string> example_with_more = example_keys;
    example_with_more.insert("spool_rotation");
    std::set<std::string> example_with_less = example_keys;
    example_with_less.erase("proxy");
    // These are short aliases for cases that change only the reference.
    const nlohmann::json &loader = loader_defaults;
    const std::set<std::string> &example = example_keys;

    // Each case changes just one of the three inputs. The schema is never edited.
    const Case cases[] = {
        { "a default the schema does not have", edited("retry_backoff_ms", "`500`", "`250`"), loader, example,
            "retry_backoff_ms: default is \"250\" in the reference, \"500\" expected" },
        { "a default where the schema has none", edited("spool_dir", "— (no spool)", "`\"\"`"), loader, example,
            "spool_dir: default is" },
        { "no default where the schema has one", edited("timeout_connect", "`30`", "—"), loader, example,
            "timeout_connect: default is \"—\"" },
        { "a default that is no JSON", edited("retries", "`0`", "none"), loader, example,
            "retries: the default \"none\" is neither" },
        { "a loader default the schema and the reference do not have", reference, loader_changed, example,
            "timeout_transfer: default (to the loader) is \"300\" in the reference, \"120\" expected" },
        { "a top-level key said to stand in channels too", edited("metrics_file", "top level", "channel, top level"),
            loader, example, "metrics_file: where is \"channel, top level\" in the reference, \"top level\"" },
        { "a channel key said to stand at the top level only", edited("enable", "channel", "top level"), loader,
            example, "enable: where is \"top level\" in the reference, \"channel\"" },
        { "another type", edited("tls_verify", "boolean", "string"), loader, example, "tls_verify: type is" },
        { "a narrower range", edited("max_in_flight_limit", "1 to 1,024", "1 to 512"), loader, example,
            "max_in_flight_limit: range is \"1 to 512\" in the reference, \"1 to 1,024\" expected" },
        { "a choice missing from the range",
            edited("compression", "`\"none\"`, `\"gzip\"`, `\"zstd\"`", "`\"none\"`, `\"gzip\"`"), loader, example,
            "compression: the range does not list the loader's choices" },
        { "a key left out", without_row("spool_dir"), loader, example,
            "spool_dir: in the schema, but not in the reference" },
        { "a key nobody reads", added, loader, example, "spool_folder: in the reference, but the loader reads no" },
        { "a key twice", twice, loader, example, "retries: in the reference twice" },
        { "a row with a cell too few", edited("proxy", " — |", ""), loader, example, ": 5 cells, 6 expected" },
        { "a key the example names but the reference does not", reference, loader, example_with_more,
            "spool_rotation: named by the example, but not in the reference" },
        { "a key the example never names", reference, loader, example_with_less,
            "proxy: in the reference, but the example never names it" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.drift);
        const std::vector<std::string> found =
            Differences(KeyRows(c.reference), schema, c.loader_defaults, c.example_keys);
        bool said = false;
        // A substring is enough, so each case gives only the part of the message it needs. The
        // row-count case, for example, gives just ": 5 cells, 6 expected", since that message
        // names the line and not the key. Other differences may be reported alongside it.
        for (const std::string &line : found) said = said || line.find(c.said) != std::string::npos;
        EXPECT_TRUE(said) << "expected \"" << c.said << "\" among:" << Listed(found);
    }
}

} // namespace
