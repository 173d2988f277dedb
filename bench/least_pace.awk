# The least time the pacing rules allow for the API calls of a request log
# (the fake service's --log: one request target a line, in the order sent),
# in seconds: calls go one after another; at most 60 in any minute and 3,600
# in any hour; a listing's next page no sooner than 5 s after its previous
# page. A listing is a request but for its page, its upload-date window (a
# list walked in windows is still one listing) and its signature's
# parameters, so any page of a listing
# that had one before is a next page. Every other call may go as soon as the
# one before it.
# Usage: awk -f least_pace.awk requests.txt
/^\/services\/rest/ {
  n++
  t = (n > 1) ? at[n - 1] : 0
  if (n > 60 && at[n - 60] + 60 > t) t = at[n - 60] + 60
  if (n > 3600 && at[n - 3600] + 3600 > t) t = at[n - 3600] + 3600
  key = $0
  if (match(key, /[?&]page=[0-9]+/)) key = substr(key, 1, RSTART) substr(key, RSTART + RLENGTH)
  while (match(key, /[?&]((min|max)_upload_date|oauth_[a-z_]+)=[^&]*/))
    key = substr(key, 1, RSTART) substr(key, RSTART + RLENGTH)
  if ((key in last_page) && last_page[key] + 5 > t) t = last_page[key] + 5
  last_page[key] = t
  at[n] = t
}
END { printf "%d %d\n", n, (n > 0 ? at[n] : 0) }
