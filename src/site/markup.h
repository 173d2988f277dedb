#pragma once
// Text from the photo service is hostile: a title, tag or author name is
// shown as text, and a description or comment keeps only the service's own
// simple markup, so nothing a photo's text holds can run a script, load a
// resource or break the page around it.
#include <string>
#include <string_view>

namespace quillaby::site {

// `text` with & < > " ' written as character references.
std::string escape_html(std::string_view text);

// A description or comment as safe HTML: <a href> (http, https or a relative
// address only), <b>, <strong>, <i>, <em>, <br>, <blockquote>; every other
// tag is shown as text, line breaks become <br>, and every element opened is
// closed. Links open no window of their own and carry no referrer.
std::string clean_markup(std::string_view html);

// A name that may stand in a file name for `word` (a tag): lower-case
// letters, digits, '-' kept; every other byte as "_xx" in hex.
std::string file_word(std::string_view word);

}  // namespace quillaby::site
