"""Search of a built site in headless Chromium: the time quillabySearch()
takes over the whole index (the first search, which lower-cases the index
once, and the median of later ones), and the time from opening search.html
to its results shown. Run by bench/site.sh; never by CI.
Usage: site_search.py SITE_FOLDER (the folder that holds index.html)"""

import os
import statistics
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "site"))
from cdp import Browser  # noqa: E402

folder = sys.argv[1]
url = "file://" + urllib.parse.quote(os.path.join(folder, "site", "search.html"))
browser = Browser()
try:
    browser.open(url + "?q=word5")
    count = browser.eval("window.QB_SEARCH.length")
    timings = browser.eval("""(() => {
      const words = ['word5', 'series tag7', 'photo 1234', 'nothingmatches', 'number 4'];
      const out = [];
      for (let k = 0; k < 25; k++) {
        const t = performance.now();
        window.quillabySearch(words[k % words.length]);
        out.push(performance.now() - t);
      }
      return out;
    })()""")
    page = browser.eval("performance.getEntriesByType('navigation')[0].loadEventEnd")
    print("search of %d photos in the browser: %.1f ms median (%.1f ms slowest), "
          "search.html with its results shown in %.0f ms"
          % (count, statistics.median(timings), max(timings), page))
finally:
    browser.close()
