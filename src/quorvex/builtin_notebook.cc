// The notebook tool: notebook_edit replaces, inserts or deletes one cell of a Jupyter notebook.
#include <fmt/format.h>

#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "quorvex/builtin_diff.h"
#include "quorvex/builtins_internal.h"

namespace quorvex::builtins {

namespace {

// A cell's source as notebooks store it: the text cut after every "\n", each piece keeping its
// newline; "" gives an empty list.
Json sourceLines(std::string_view text) {
  // Each piece runs up to and including a newline, so "a\nb" gives ["a\n", "b"], "a\n" gives
  // ["a\n"] and "" leaves the array empty.
  Json lines = Json::array();
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // nl + 1 keeps the newline in the piece; with no newline left, the rest of the text is the
    // last piece.
    size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(std::string(text.substr(0, len)));
    text.remove_prefix(len);
  }
  return lines;
}

// Resolves and reads the file, parses it, finds the target cell, edits a copy of the cells array,
// writes the whole document back, and reports the change with the file's text before and after.
ToolResult notebookEdit(const BuiltinEnv& env, const Json& args) {
  auto given = ArgString(args, "path");
  if (!given || given->empty()) return Err("notebook_edit: path is required");
  auto path = env.ResolvePath(*given);
  if (!path.ok()) return Err("notebook_edit: " + path.error().Text());
  auto before = base::ReadFile(*path);
  if (!before.ok()) return Err("notebook_edit: " + before.error().Text());
  auto doc = base::Parse(*before);
  if (!doc.ok()) {
    return Err(fmt::format("notebook_edit: {} is not a notebook: {}", *given, doc.error().Text()));
  }
  if (!doc->is_object()) {
    base::Error why = base::json_internal::TypeError(base::json_internal::KindName(*doc), "object");
    return Err(fmt::format("notebook_edit: {} is not a notebook: {}", *given, why.Text()));
  }
  Json cells =
      doc->contains("cells") && doc->at("cells").is_array() ? doc->at("cells") : Json::array();
  // An absent or empty edit_mode means replace.
  std::string mode = ArgString(args, "edit_mode").value_or("");
  if (mode.empty()) mode = "replace";

  auto count = static_cast<int64_t>(cells.size());
  // `at` stays empty only for an insert given neither cell_id nor cell_index.
  std::optional<int64_t> at;  // the located cell
  // A non-empty cell_id wins over cell_index; an empty one counts as absent and falls through to
  // cell_index.
  if (auto id = ArgString(args, "cell_id"); id && !id->empty()) {
    for (int64_t i = 0; i < count; ++i) {
      const Json& c = cells[static_cast<size_t>(i)];
      // Only object cells with a string id are compared, and the first match wins if ids repeat.
      if (c.is_object() && c.contains("id") && c.at("id").is_string() &&
          c.at("id").get<std::string>() == *id) {
        at = i;
        break;
      }
    }
    if (!at) return Err(fmt::format("notebook_edit: no cell with id \"{}\"", *id));
  } else if (auto index = ArgInt(args, "cell_index")) {
    // An index equal to the count is rejected even for insert, so to insert after the last cell,
    // pass count - 1.
    if (*index < 0 || *index >= count) {
      return Err(
          fmt::format("notebook_edit: cell_index {} out of range (0-{})", *index, count - 1));
    }
    at = *index;
  } else if (mode != "insert") {
    return Err("notebook_edit: cell_id or cell_index is required");
  }

  // A missing new_source gives an empty source list, so a replace without it empties the cell.
  Json source = sourceLines(ArgString(args, "new_source").value_or(""));
  std::string cell_type = ArgString(args, "cell_type").value_or("");
  std::string message;
  if (mode == "delete") {
    // `at` is set here because every mode other than insert needed a locator above.
    cells.erase(cells.begin() + *at);
    message = fmt::format("Deleted cell {} from {}", *at, *given);
  } else if (mode == "insert") {
    if (cell_type.empty()) cell_type = "code";
    // The new cell gets no "id" field; code cells also get empty outputs and a null
    // execution_count.
    Json cell{{"cell_type", cell_type}, {"metadata", Json::object()}, {"source", source}};
    if (cell_type == "code") {
      cell["outputs"] = Json::array();
      cell["execution_count"] = nullptr;
    }
    // The cell goes right after the located one: at = 2 gives position 3, and no locator gives 0.
    int64_t pos = at ? *at + 1 : 0;
    cells.insert(cells.begin() + pos, std::move(cell));
    message = fmt::format("Inserted {} cell at {} in {}", cell_type, pos, *given);
  } else if (mode == "replace") {
    Json& cell = cells[static_cast<size_t>(*at)];
    if (!cell.is_object()) {
      return Err(fmt::format("notebook_edit: cell {} of {} is not an object", *at, *given));
    }
    cell["source"] = std::move(source);
    if (!cell_type.empty()) cell["cell_type"] = cell_type;
    // This checks the type after any change: a code cell has its outputs cleared and
    // execution_count set to null, and any other type loses both keys, so turning code into
    // markdown drops its outputs.
    if (cell.contains("cell_type") && cell.at("cell_type") == "code") {
      cell["outputs"] = Json::array();
      cell["execution_count"] = nullptr;
    } else {
      cell.erase("outputs");
      cell.erase("execution_count");
    }
    message = fmt::format("Replaced cell {} in {}", *at, *given);
  } else {
    return Err(fmt::format("notebook_edit: unknown edit_mode \"{}\"", mode));
  }

  // Counted before `cells` is moved out.
  auto cell_count = cells.size();
  (*doc)["cells"] = std::move(cells);
  // The file is rewritten from the parsed document with one-space indent and a trailing newline.
  std::string after = base::MarshalIndent(*doc, "", " ") + "\n";
  // A failed write returns before any diff metadata is built.
  if (auto r = ReplaceFile(*path, after); !r.ok()) return Err("notebook_edit: " + r.error().Text());
  // The metadata reports the number of cells after the edit.
  Json meta{{"cells", cell_count}};
  AddDiffMeta(meta, {FileChange{.path = DiffPath(env, *given, *path),
                                .status = "modified",
                                .before = std::move(*before),
                                .after = std::move(after)}});
  return Ok(std::move(message), std::move(meta));
}

}  // namespace

// Builds the tool's schema, where only path is required and cell_type and edit_mode are limited to
// their enums, and binds execution to notebookEdit.
Tool MakeNotebookEdit(EnvPtr env) {
  Json cell_type = Prop("string", "Cell type for insert (default code) or to change on replace");
  cell_type["enum"] = {"code", "markdown"};
  Json edit_mode = Prop("string",
                        "Default replace. insert adds the new cell AFTER the given cell, or first "
                        "when none is given");
  edit_mode["enum"] = {"replace", "insert", "delete"};
  Tool t{.name = "notebook_edit",
         .description =
             "Edit a Jupyter notebook (.ipynb) cell: replace its source, insert a new "
             "cell after it, or delete it. Replacing a code cell clears its outputs.",
         .input_schema = Schema(
             {{"path", Prop("string", "Path to the .ipynb file")},
              {"cell_id", Prop("string", "The cell's id (or use cell_index)")},
              {"cell_index", Prop("number", "0-based cell position (used when cell_id is absent)")},
              {"new_source", Prop("string", "The new cell source (replace/insert)")},
              {"cell_type", std::move(cell_type)},
              {"edit_mode", std::move(edit_mode)}},
             {"path"})};
  // The environment is moved into the closure and shared by every call; the tool context is not
  // used.
  t.execute = Builtin("notebook_edit", [env = std::move(env)](const Json& args, ToolContext&) {
    return notebookEdit(*env, args);
  });
  return t;
}

}  // namespace quorvex::builtins
