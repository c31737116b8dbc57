-- build: a list of 1,000,000 elements built one element at a time, then
-- summed by index, done `rounds` times.
local rounds = tonumber(arg[1]) or 10
local n = 1000000
local total = 0
for _ = 1, rounds do
  local s = {}
  for i = 1, n do
    s[#s + 1] = i % 1000
  end
  local sum = 0
  for k = 1, #s do
    sum = sum + s[k]
  end
  total = (total + sum) % 1000003
end
print(total)
