-- A companion's poll: GET with its bearer token, on kept-alive connections.
wrk.method = "GET"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("POLL_TOKEN")
