#include "run/intake.h"

#include <cstdio>
#include <iostream>
#include <mutex>

#include "core/errors.h"
#include "core/i18n.h"
#include "core/regex.h"
#include "core/settings.h"
#include "core/terminal.h"
#include "core/url.h"
#include "run/address.h"
#include "run/run_state.h"
#include "run/worker.h"

namespace quillaby {

namespace {

// The public site's host: its addresses are recognised whatever the
// settings say about where the service lives.
const char* const kSiteHost = "www.flickr.com";

const Regex& address_pattern() {
  static const Regex pattern(R"(https?://[\w/:%#\$&\?\(\)~\.=\+\-]+)", true);
  return pattern;
}

// `what` must not be empty: find() would match it at the same place again and again, and the loop
// would not end. The scheme put in front by erase_with_scheme() rules that out.
void erase_all(std::string& text, const std::string& what) {
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p)) {
    text.erase(p, what.size());
  }
}

void erase_with_scheme(std::string& text, const std::string& rest) {
  erase_all(text, "https://" + rest);
  erase_all(text, "http://" + rest);
}

// Computes one value; a failure is reported and the value keeps what it held.
template <typename F>
void compute(std::string& value, Gui& gui, F&& f) {
  try {
    value = f();
  } catch (...) {
    QB_ERROR_MES(gui);
  }
}

// Pasted and dropped text may come from any web page.
void debug_line(const std::string& text) {
  std::string line;
  append_log_line(line, text, is_terminal(stdout));
  std::cout << line << std::flush;
}

}  // namespace

std::string url_fix(const std::string& input_url) {
  std::string text = input_url;
  const std::string site = std::string(kSiteHost);
  erase_with_scheme(text, site + "/photos/");
  erase_with_scheme(text, site + "/photos");
  erase_with_scheme(text, site + "/search/?text=");
  // The bare scheme goes last, because the removals above look for it in front of the host. A
  // search address ending in "?text=red+car" is down to "red+car" by now.
  erase_with_scheme(text, "");
  erase_all(text, "/");
  return text;
}

bool is_address(const std::string& text) { return address_pattern().search(text); }

std::string dropped_url(const std::string& data) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto end = data.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(pos, end - pos);
    while (!line.empty() && line.back() == '\0') line.pop_back();
    // A CR LF pair leaves an empty line between its two characters, which is skipped here like the
    // comment lines.
    if (!line.empty() && line[0] != '#') return line;
    pos = end + 1;
  }
  return "";
}

IntakeValues intake_values(IntakePath path, Mode mode, const std::string& input, Gui& gui) {
  IntakeValues v;
  const bool text_mode = mode == Mode::search || mode == Mode::tag;
  bool address = false;
  if (text_mode) compute(v.message, gui, [&] { return input; });

  if (path == IntakePath::start) {
    if (text_mode) {
      try {
        address = is_address(input);
      } catch (...) {
        QB_ERROR_MES(gui);
      }
      if (address) {
        std::string cleaned;
        compute(cleaned, gui, [&] { return url_fix(input); });
        debug_line(cleaned);
        v.enc_tag = cleaned;
        compute(v.tag, gui, [&] { return form_decode_text(cleaned); });
        v.message = cleaned;
      } else {
        compute(v.enc_tag, gui, [&] { return encode_query_text(input); });
        v.tag = input;
      }
    }
    debug_line("enc_tag" + v.enc_tag);
    debug_line("tag" + v.tag);
  } else if (text_mode) {
    try {
      address = is_address(input);
    } catch (...) {
      QB_ERROR_MES(gui);
    }
    if (address) {
      compute(v.enc_tag, gui, [&] { return url_fix(input); });
      compute(v.tag, gui, [&] { return url_fix(form_decode_text(input)); });
    } else {
      compute(v.enc_tag, gui, [&] { return url_fix(encode_query_text(input)); });
      compute(v.tag, gui, [&] { return url_fix(input); });
    }
  }

  if (mode == Mode::user) {
    compute(v.enc_tag, gui, [&] { return url_fix(input); });
    v.tag = v.enc_tag;
    v.message = v.enc_tag;
  } else if (mode == Mode::place) {
    compute(v.enc_tag, gui, [&] { return encode_query_text(input); });
    v.tag = input;
    v.message = input;
  }
  return v;
}

void intake(IntakePath path, const std::string& input, Gui& gui, const std::string& name) {
  RunState& rs = run_state();
  const Mode mode = gui.mode();
  // The site's addresses name their own kind, whatever the mode.
  SiteAddress address;
  try {
    address = recognise_address(input).value_or(SiteAddress{});
  } catch (...) {
    QB_ERROR_MES(gui);
  }
  std::unique_lock<std::mutex> hold(rs.lock);
  if (!rs.end_flag) {
    QueuedRequest queued(input, address, mode);
    queued.name = name;
    RequestEvent e;
    e.kind = queued.kind;
    e.name = name.empty() ? input : name;
    WorkRequest described{"", input, address, mode, 0, input};
    described.name = name;
    name_account_backup(described, e);
    e.mode = mode;
    e.text = input;
    e.id = rs.enqueue_locked(std::move(queued));
    gui.request_event(e);
    gui.mes(path == IntakePath::drop ? tr("{1}をキューに追加します。", input)
                                     : tr("{1}をキューに入れます。", input),
            1);
    return;
  }
  // Idle, but the last worker may still be on its way out: it is joined with
  // the lock released. Joined under the lock, it would hang the program the
  // day anything a worker does after becoming idle takes the lock; today
  // nothing does, but nothing would keep it so. Only this thread starts
  // workers and clears the idle flag, so the state cannot change meanwhile.
  hold.unlock();
  join_worker();
  hold.lock();
  rs.end_flag = false;
  try {
    if (address.kind != AddressKind::none) {
      gui.mes(tr("{1}をダウンロードします。", address_message(address)), 1);
      WorkRequest r{"", "", address, mode, next_request_id(), input};
      r.name = name;
      start_worker(r, gui);
    } else {
      const IntakeValues v = intake_values(path, mode, input, gui);
      gui.mes(tr("{1}をダウンロードします。", v.message), 1);
      WorkRequest r{v.enc_tag, v.tag, {}, mode, next_request_id(), input};
      r.name = name;
      start_worker(r, gui);
    }
  } catch (...) {
    // No worker was started: nobody else will make the program idle again.
    QB_ERROR_MES(gui);
    rs.end_flag = true;
  }
}

}  // namespace quillaby
