-- strings: a string of 600,000 characters built from words and single
-- characters, read back one byte at a time, done `rounds` times; prints the
-- last string, then the checksum of the bytes.
local rounds = tonumber(arg[1]) or 20
local n = 100000
local total = 0
local s
for _ = 1, rounds do
  local parts = {}
  for i = 1, n do
    parts[#parts + 1] = "word"
    parts[#parts + 1] = string.char(97 + i % 26)
    parts[#parts + 1] = " "
  end
  s = table.concat(parts)
  local sum = 0
  for k = 1, #s do
    sum = sum + s:byte(k)
  end
  total = (total + sum) % 1000003
end
io.write(s, "\n")
print(total)
