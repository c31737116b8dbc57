-- fannkuch: fannkuch-redux on the permutations of 1..n. Each permutation is
-- flipped (its first k elements reversed, k being the first element) until 1
-- comes first; prints the checksum (flip counts added for even and subtracted
-- for odd permutations, in the order generated) and the largest flip count.
local function flips(perm, q, n)
  for i = 1, n do q[i] = perm[i] end
  local count = 0
  local k = q[1]
  while k ~= 1 do
    local i, j = 1, k
    while i < j do
      q[i], q[j] = q[j], q[i]
      i, j = i + 1, j - 1
    end
    count = count + 1
    k = q[1]
  end
  return count
end

local function fannkuch(n)
  local perm, count, scratch = {}, {}, {}
  for i = 1, n do perm[i] = i; count[i] = 0 end
  local checksum, maxflips, permcount = 0, 0, 0
  local r = n
  while true do
    while r ~= 1 do
      count[r] = r
      r = r - 1
    end
    local f = flips(perm, scratch, n)
    if f > maxflips then maxflips = f end
    if permcount % 2 == 0 then checksum = checksum + f else checksum = checksum - f end
    -- the next permutation: rotate the first r + 1 elements while their counter runs out
    while true do
      if r == n then return checksum, maxflips end
      local first = perm[1]
      for i = 1, r do perm[i] = perm[i + 1] end
      perm[r + 1] = first
      count[r + 1] = count[r + 1] - 1
      if count[r + 1] > 0 then break end
      r = r + 1
    end
    permcount = permcount + 1
  end
end

local n = tonumber(arg[1]) or 10
local checksum, maxflips = fannkuch(n)
print(checksum)
print(string.format("Pfannkuchen(%d) = %d", n, maxflips))
