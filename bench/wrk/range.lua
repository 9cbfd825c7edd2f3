-- Random 64 KiB byte ranges of one file: every request asks for a fresh offset anywhere in the
-- file. The file's size comes from BENCH_BIG_BYTES (bench/run sets it); the path from the URL.
local size = tonumber(os.getenv("BENCH_BIG_BYTES") or "536870912")
local span = 65536
local next_id = 0

function setup(thread)
  next_id = next_id + 1
  thread:set("id", next_id)
end

function init(args)
  -- Each thread draws its own sequence.
  math.randomseed(os.time() * 1000 + (tonumber(id) or 0) * 7919)
end

function request()
  local a = math.random(0, size - span)
  return wrk.format("GET", wrk.path, { ["Range"] = "bytes=" .. a .. "-" .. (a + span - 1) })
end

