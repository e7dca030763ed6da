// The general front end: libyaml's event parser, for every document the fast scanner
// leaves alone (JSON, flow collections, block scalars, single quotes, tags, CRLF...).
#include <yaml.h>

#include <memory>
#include <string>

#include "common/payload/events.h"

namespace varnu::payload::internal {
namespace {

// yaml_parser_delete frees what the parser holds but not the struct itself, which came from new,
// so both steps are needed and in this order.
struct ParserDeleter {
  void operator()(yaml_parser_t* p) const {
    yaml_parser_delete(p);
    delete p;
  }
};

// Frees libyaml's buffers at the end of each loop turn and on early returns. The text and tag
// views handed to the sink point into those buffers, so they die with the guard.
struct EventGuard {
  yaml_event_t event{};
  ~EventGuard() { yaml_event_delete(&event); }
};

std::string_view Tag(const yaml_char_t* tag) {
  return tag ? std::string_view(reinterpret_cast<const char*>(tag)) : std::string_view();
}

Status SyntaxError(const yaml_parser_t& p) {
  std::string msg = "yaml: line " + std::to_string(p.problem_mark.line + 1) + ": ";
  msg += p.problem ? p.problem : "syntax error";
  if (p.context) {
    msg += " ";
    msg += p.context;
  }
  return Status::Error(std::move(msg));
}

}  // namespace

// Pulls one event at a time and passes it on at once, before the rest of the text has been
// checked. An error can therefore follow a partial delivery, and what the sink has built by then
// is incomplete.
Status ParseWithLibyaml(std::string_view yaml, EventSink& sink) {
  std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t);
  if (!yaml_parser_initialize(parser.get())) {
    // release() keeps ParserDeleter from calling yaml_parser_delete on a parser that was never set
    // up.
    delete parser.release();
    return Status::Error("yaml: cannot initialise the parser");
  }
  // libyaml reads from this buffer without copying it, so the bytes behind `yaml` must stay alive
  // until the loop ends.
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(yaml.data()),
                               yaml.size());
  yaml_parser_set_encoding(parser.get(), YAML_UTF8_ENCODING);

  int documents = 0;
  for (;;) {
    EventGuard g;
    if (!yaml_parser_parse(parser.get(), &g.event)) return SyntaxError(*parser);
    const yaml_event_t& e = g.event;
    Status s;
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        // An empty input also arrives here: it returns Ok without a single call to the sink.
        return Status::Ok();
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return Status::Error("yaml: more than one document in the payload");
        break;
      case YAML_ALIAS_EVENT:
        return Status::Error("yaml: aliases are not accepted");
      case YAML_SCALAR_EVENT: {
        if (e.data.scalar.anchor) return Status::Error("yaml: anchors are not accepted");
        ScalarEvent se;
        // The length comes from libyaml because an escaped "\0" may put a zero byte inside the
        // text.
        se.text = std::string_view(reinterpret_cast<const char*>(e.data.scalar.value),
                                   e.data.scalar.length);
        // Single-quoted, double-quoted, literal and folded scalars are all non-plain: 12 can
        // become a number, '12' stays a text.
        se.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        se.tag = Tag(e.data.scalar.tag);
        // "!" is the non-specific tag of a quoted scalar: it only says "a text".
        if (se.tag == "!") {
          se.tag = {};
          se.plain = false;
        }
        s = sink.Scalar(se);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
        if (e.data.sequence_start.anchor) return Status::Error("yaml: anchors are not accepted");
        s = sink.StartSequence(Tag(e.data.sequence_start.tag));
        break;
      case YAML_SEQUENCE_END_EVENT:
        s = sink.EndSequence();
        break;
      case YAML_MAPPING_START_EVENT:
        if (e.data.mapping_start.anchor) return Status::Error("yaml: anchors are not accepted");
        s = sink.StartMapping(Tag(e.data.mapping_start.tag));
        break;
      case YAML_MAPPING_END_EVENT:
        s = sink.EndMapping();
        break;
      // Events such as the stream start and the document end have no counterpart in EventSink.
      default:
        break;
    }
    if (!s.ok()) return s;
  }
}

}  // namespace varnu::payload::internal
