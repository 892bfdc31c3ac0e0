#include "json/capped_text.hpp"

namespace kmi {

// Writes `element` compactly in the order it was read, with the compact
// writer's forms for strings and numbers.
void write_element(CappedText& out, Element element) {
  switch (element.type()) {
    case ElementType::ARRAY: {
      out.append("[");
      bool first = true;
      for (Element child : array_of(element)) {
        if (!first) out.append(",");
        first = false;
        write_element(out, child);
      }
      out.append("]");
      return;
    }
    case ElementType::OBJECT: {
      out.append("{");
      bool first = true;
      for (const auto field : object_of(element)) {
        if (!first) out.append(",");
        first = false;
        out.append_string(field.key);
        out.append(":");
        write_element(out, field.value);
      }
      out.append("}");
      return;
    }
    case ElementType::STRING:
      out.append_string(element.get_string().value_unsafe());
      return;
    case ElementType::NULL_VALUE:
      out.append("null");
      return;
    case ElementType::BOOL:
      out.append(element.get_bool().value_unsafe() ? "true" : "false");
      return;
    case ElementType::INT64:
    case ElementType::UINT64:
    case ElementType::DOUBLE:
      out.append(write_compact(to_value(element)));
      return;
  }
}

}  // namespace kmi
