-- spectral: the spectral norm of the infinite matrix A, a(i, j) =
-- 1 / ((i + j - 1) (i + j - 2) / 2 + i) counted from 1, cut to n x n, by ten
-- steps of the power method on A'A; prints it with nine decimals
-- (1.274219991 for n = 100).
local function A(i, j)
  local ij = i + j - 1
  return 1.0 / (ij * (ij - 1) * 0.5 + i)
end

local function mulAv(v, out, n)
  for i = 1, n do
    local s = 0.0
    for j = 1, n do s = s + A(i, j) * v[j] end
    out[i] = s
  end
end

local function mulAtv(v, out, n)
  for i = 1, n do
    local s = 0.0
    for j = 1, n do s = s + A(j, i) * v[j] end
    out[i] = s
  end
end

local function mulAtAv(v, out, tmp, n)
  mulAv(v, tmp, n)
  mulAtv(tmp, out, n)
end

local n = tonumber(arg[1]) or 1000
local u, v, tmp = {}, {}, {}
for i = 1, n do u[i] = 1.0 end
for _ = 1, 10 do
  mulAtAv(u, v, tmp, n)
  mulAtAv(v, u, tmp, n)
end
local vBv, vv = 0.0, 0.0
for i = 1, n do
  vBv = vBv + u[i] * v[i]
  vv = vv + v[i] * v[i]
end
print(string.format("%0.9f", math.sqrt(vBv / vv)))
