-- 64 distinct 4 KiB files, f00.bin to f63.bin in the folder the URL names: every request asks
-- for the next file, each thread walking them from its own starting point, so that the files
-- of one server's loop differ from request to request. The count comes from BENCH_MANY_FILES
-- (bench/run sets it).
local count = tonumber(os.getenv("BENCH_MANY_FILES") or "64")
local next_id = 0

function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
end

function init(args)
  -- The requests are made once; each call hands out the next.
  reqs = {}
  for i = 0, count - 1 do
    reqs[i] = wrk.format("GET", string.format("%sf%02d.bin", wrk.path, i))
  end
  at = ((tonumber(id) or 0) * 17) % count
end

function request()
  local r = reqs[at]
  at = (at + 1) % count
  return r
end
