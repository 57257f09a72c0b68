-- wrk script of scripts/bench-load.sh: POSTs one body over and over and
-- prints the run's figures as one line that the shell script reads:
--   KYZOR_RESULT <requests/s> <p50 us> <p99 us> <non-2xx answers> <socket errors> <requests>
-- The body file and its content type come from the environment
-- (KYZOR_WRK_BODY, KYZOR_WRK_CONTENT_TYPE).
local file = assert(io.open(os.getenv("KYZOR_WRK_BODY"), "rb"))
wrk.method = "POST"
wrk.body = file:read("*a")
file:close()
wrk.headers["Content-Type"] = os.getenv("KYZOR_WRK_CONTENT_TYPE")

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("KYZOR_RESULT %.1f %d %d %d %d %d\n",
    summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99),
    e.status, e.connect + e.read + e.write + e.timeout, summary.requests))
end
