"""The browsable copy in a real browser (headless Chromium over its DevTools
protocol), built by quillaby-cli --site from a backup of the fake service's
account (site_fixture): every page loads from file:// with no console error,
no failed load and no network request; every link and image names a file;
the search finds a photo by a word of its description; a hostile title
shows as text and runs nothing; the video plays; the arrow keys step
between photos. Screenshots at 1280 and 390 px go to $QB_SCREENSHOTS (or
the test's folder)."""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import Browser  # noqa: E402

HOSTILE = '<script>window.qbRan=1</script><img src=x onerror="window.qbRan=2">'
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def file_of(url):
    parsed = urllib.parse.urlparse(url)
    return urllib.parse.unquote(parsed.path)


def page_problems(events):
    out = []
    for e in events:
        m, p = e["method"], e.get("params", {})
        if m == "Runtime.exceptionThrown":
            out.append("exception: %s" % p["exceptionDetails"].get("text"))
        elif m == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
            out.append("console error: %s" % p.get("args"))
        elif m == "Log.entryAdded" and p["entry"].get("level") == "error":
            out.append("log error: %s" % p["entry"].get("text"))
        elif m == "Network.requestWillBeSent":
            url = p["request"]["url"]
            if not url.startswith("file://") and not url.startswith("data:"):
                out.append("network request: " + url)
        elif m == "Network.loadingFailed" and not p.get("canceled"):
            out.append("failed load: %s" % p.get("errorText"))
    return out


LINKS = """(() => {
  const out = [];
  for (const e of document.querySelectorAll('a[href], img[src], video[src], link[href], script[src]'))
    out.push([e.tagName.toUpperCase(),
              e.href && e.href.baseVal !== undefined ? new URL(e.href.baseVal, location.href).href
                                                     : e.href || e.src,
              e.getAttribute('href') || e.getAttribute('src')]);
  for (const v of document.querySelectorAll('video[poster]')) out.push(['POSTER', v.poster, v.getAttribute('poster')]);
  return out;
})()"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="qb-site-browser-")
    shots = os.environ.get("QB_SCREENSHOTS", work)
    os.makedirs(shots, exist_ok=True)
    browser = None
    try:
        down = os.path.join(work, "dl")
        subprocess.run([os.path.join(args.build, "site_fixture"), "backup", down, "16"],
                       check=True, stdout=subprocess.DEVNULL, timeout=300)
        subprocess.run([os.path.join(args.build, "quillaby-cli"), "--workdir",
                        os.path.join(work, "w"), "--set", "down_folder=" + down, "--site"],
                       check=True, stdout=subprocess.DEVNULL, timeout=300)
        root = os.path.join(down, "fake_user")
        pages = [os.path.join(root, "index.html")] + sorted(
            glob.glob(os.path.join(root, "site", "**", "*.html"), recursive=True))
        check(len(pages) > 30, "pages found: %d" % len(pages))
        browser = Browser()

        # Every page: loads clean, runs nothing of the photos' text, and
        # every address it holds names a file.
        checked = 0
        for page in pages:
            url = "file://" + urllib.parse.quote(page)
            problems = page_problems(browser.open(url))
            check(not problems, "%s: %s" % (page, problems))
            check(browser.eval("typeof window.qbRan") == "undefined", page + ": a photo's text ran")
            for tag, absolute, raw in browser.eval(LINKS):
                if absolute.startswith("http://") or absolute.startswith("https://"):
                    check(tag == "A", "%s: %s loads %s" % (page, tag, absolute))
                    continue
                check(absolute.startswith("file://"), "%s: %s %s" % (page, tag, absolute))
                check(os.path.isfile(file_of(absolute)), "%s: %s %s names no file" % (page, tag, raw))
                checked += 1
            broken = browser.eval("[...document.images].filter(i => i.complete && i.naturalWidth == 0)"
                                  ".map(i => i.src)")
            check(not broken, "%s: broken images %s" % (page, broken))
        check(checked > 500, "addresses checked: %d" % checked)

        site = "file://" + urllib.parse.quote(os.path.join(root, "site"))

        # The search box of any page, by a word of a description.
        browser.open("file://" + urllib.parse.quote(os.path.join(root, "index.html")))
        browser.eval("document.querySelector('.find input').value = 'ZanzibarQuokka'")
        browser.events = []
        browser.eval("document.querySelector('.find').submit()")
        browser.wait_event("Page.loadEventFired")
        browser.eval("new Promise(r => setTimeout(r, 50))", wait=True)
        found = browser.eval("[...document.querySelectorAll('#search-results a')].map(a => a.href)")
        check(len(found) == 1 and found[0].endswith("/photo/3005.html"), "search found %s" % found)
        check(browser.eval("location.search") == "?q=ZanzibarQuokka", "search address")

        # The hostile title: text in the heading, in the page title and in
        # the search results; nothing ran.
        browser.open(site + "/photo/3003.html")
        check(browser.eval("document.querySelector('h1').textContent") == HOSTILE, "title as text")
        check(browser.eval("document.querySelectorAll('main script, main img[src=x]').length") == 0,
              "no element made from the title")
        browser.open(site + "/search.html?q=" + urllib.parse.quote("qbRan"))
        check(browser.eval("[...document.querySelectorAll('#search-results img')].map(i => i.alt)")
              == [HOSTILE], "search shows the title as alt text")
        check(browser.eval("typeof window.qbRan") == "undefined", "search ran a title")

        # The video: its source opens and its still is the poster.
        browser.open(site + "/photo/3002.html")
        state = None
        deadline = time.time() + 15
        while time.time() < deadline:
            state = browser.eval("(v => [v.readyState, v.error && v.error.code, v.duration])"
                                 "(document.querySelector('video'))")
            if state[0] >= 1 or state[1]:
                break
            time.sleep(0.1)
        check(state and state[0] >= 1 and not state[1] and state[2] > 0, "video state %s" % state)
        check(browser.eval("document.querySelector('video').poster").endswith(".jpg"), "poster")

        # Arrows: within the stream (newest first), and within an album when
        # the page was reached from it.
        def step(key, code, key_code):
            browser.events = []
            browser.key(key, code, key_code)
            browser.wait_event("Page.loadEventFired")
            browser.eval("new Promise(r => setTimeout(r, 50))", wait=True)
            return browser.eval("location.pathname.split('/').pop() + location.hash")

        browser.open(site + "/photo/3010.html")
        check(step("ArrowRight", "ArrowRight", 39) == "3009.html", "→ in the stream")
        check(step("ArrowLeft", "ArrowLeft", 37) == "3010.html", "← in the stream")
        browser.open(site + "/album/72157000000000011.html")
        browser.events = []
        browser.eval("document.querySelector('.grid a').click()")
        browser.wait_event("Page.loadEventFired")
        check(browser.eval("location.pathname.split('/').pop() + location.hash")
              == "3001.html#in=72157000000000011", "album link")
        check(step("ArrowRight", "ArrowRight", 39) == "3002.html#in=72157000000000011", "→ in the album")

        # Screenshots, for a person to look at.
        for width, height, mobile in ((1280, 900, False), (390, 844, True)):
            browser.size(width, height, mobile)
            for name, url in (("home", "file://" + urllib.parse.quote(os.path.join(root, "index.html"))),
                              ("photo", site + "/photo/3001.html"),
                              ("map", site + "/map.html")):
                browser.open(url)
                browser.screenshot(os.path.join(shots, "site-%s-%d.png" % (name, width)))
    finally:
        if browser:
            browser.close()
        if "QB_KEEP" not in os.environ:
            shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
