/*
 * Reads the node and edge parquet files into Arrow record batches. Both readers first read the
 * edge schema and let choose_endpoints pick which endpoint column names exist, then project the
 * file under the canonical names `src` and `dest`. read_parquet_tables keeps every other column,
 * while read_parquet_topology reads only the id and endpoint columns.
 */
#include "graph/parquet_tables.h"

#include <optional>
#include <string>

namespace tarnwick {

namespace {

// Holds column names chosen in the file, not node indices.
struct Endpoints {
  std::string src;
  std::string dest;
};

bool has_field(const arrow::Schema& schema, const std::string& name) {
  for (const auto& field : schema.fields()) {
    if (field->name() == name) return true;
  }
  return false;
}

// Writers name the endpoint columns either way; the `_id` form wins when a
// file has both. The source is checked first.
Result<Endpoints> choose_endpoints(const arrow::Schema& schema) {
  Endpoints out;
  // Source and destination are chosen independently, so a file can use src_id together with dest.
  if (has_field(schema, "src_id")) {
    out.src = "src_id";
  } else if (has_field(schema, "src")) {
    out.src = "src";
  } else {
    return fail("edges parquet must contain 'src_id' or 'src'");
  }
  if (has_field(schema, "dest_id")) {
    out.dest = "dest_id";
  } else if (has_field(schema, "dest")) {
    out.dest = "dest";
  } else {
    return fail("edges parquet must contain 'dest_id' or 'dest'");
  }
  return out;
}

}  // namespace

Result<TablePair> read_parquet_tables(const ParquetPaths& paths) {
  TW_ASSIGN_OR_RETURN(auto node_schema, parquet_schema(paths.nodes));
  std::vector<PayloadField> node_fields;
  node_fields.reserve(node_schema->num_fields());
  // The node schema is read only to list its fields, so every node column is projected under its
  // own name.
  for (const auto& field : node_schema->fields()) node_fields.push_back(PayloadField::plain(field->name()));
  TW_ASSIGN_OR_RETURN(auto nodes, read_projected_parquet(paths.nodes, node_fields));

  TW_ASSIGN_OR_RETURN(auto edge_schema, parquet_schema(paths.edges));
  TW_ASSIGN_OR_RETURN(auto ends, choose_endpoints(*edge_schema));
  std::vector<PayloadField> edge_fields;
  edge_fields.reserve(edge_schema->num_fields());
  for (const auto& field : edge_schema->fields()) {
    const std::string& name = field->name();
    if (name == ends.src) {
      edge_fields.push_back(PayloadField::aliased(name, "src"));
    } else if (name == ends.dest) {
      edge_fields.push_back(PayloadField::aliased(name, "dest"));
    } else if (name == "src" || name == "dest" || name == "src_id" || name == "dest_id") {
      continue;  // the alternative not chosen
    } else {
      edge_fields.push_back(PayloadField::plain(name));
    }
  }
  TW_ASSIGN_OR_RETURN(auto edges, read_projected_parquet(paths.edges, edge_fields));
  return TablePair{std::move(nodes), std::move(edges)};
}

Result<TablePair> read_parquet_topology(const ParquetPaths& paths) {
  // Nodes need no schema read because only `id` is projected; edges still need one to choose the
  // endpoint names.
  TW_ASSIGN_OR_RETURN(auto nodes, read_projected_parquet(paths.nodes, {PayloadField::plain("id")}));
  TW_ASSIGN_OR_RETURN(auto edge_schema, parquet_schema(paths.edges));
  TW_ASSIGN_OR_RETURN(auto ends, choose_endpoints(*edge_schema));
  TW_ASSIGN_OR_RETURN(auto edges, read_projected_parquet(paths.edges, {PayloadField::plain("id"),
                                                                       PayloadField::aliased(ends.src, "src"),
                                                                       PayloadField::aliased(ends.dest, "dest")}));
  return TablePair{std::move(nodes), std::move(edges)};
}

}  // namespace tarnwick
