-- sieve: the sieve of Eratosthenes up to 1,000,000, done `rounds` times;
-- prints the total of the prime counts.
local rounds = tonumber(arg[1]) or 10
local n = 1000000
local total = 0
for _ = 1, rounds do
  local flags = {}
  for k = 1, n do flags[k] = true end
  flags[1] = false
  local i = 2
  while i * i <= n do
    if flags[i] then
      for j = i * i, n, i do flags[j] = false end
    end
    i = i + 1
  end
  local count = 0
  for k = 1, n do
    if flags[k] then count = count + 1 end
  end
  total = total + count
end
print(total)
