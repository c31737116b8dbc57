-- intloop: a counted integer loop doing add, multiply and remainder.
local n = tonumber(arg[1]) or 50000000
local acc = 0
for i = 1, n do
  acc = (acc * 31 + i) % 1000003
end
print(acc)
