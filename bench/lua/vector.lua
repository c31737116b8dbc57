-- vector: whole-array arithmetic on arrays of 10,000 integers, repeated:
-- a = a + b (array with array), a = a * 3 and a = a % 1009 (array with scalar).
local rounds = tonumber(arg[1]) or 5000
local n = 10000
local a, b = {}, {}
for i = 1, n do
  a[i] = i % 1009
  b[i] = i * 7 % 1000
end
for _ = 1, rounds do
  for i = 1, n do a[i] = a[i] + b[i] end
  for i = 1, n do a[i] = a[i] * 3 end
  for i = 1, n do a[i] = a[i] % 1009 end
end
local sum = 0
for i = 1, n do sum = sum + a[i] end
print(sum)
