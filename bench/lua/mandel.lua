-- mandel: the Mandelbrot set on a size x size grid over [-2, 0.5] x [-1.25, 1.25];
-- prints the number of points that stay inside for 100 iterations.
local size = tonumber(arg[1]) or 700
local maxiter = 100
local step = 2.5 / size
local inside = 0
for y = 0, size - 1 do
  local ci = y * step - 1.25
  for x = 0, size - 1 do
    local cr = x * step - 2.0
    local zr, zi = 0.0, 0.0
    local escaped = false
    for _ = 1, maxiter do
      local zr2, zi2 = zr * zr, zi * zi
      if zr2 + zi2 > 4.0 then escaped = true; break end
      zi = 2.0 * zr * zi + ci
      zr = zr2 - zi2 + cr
    end
    if not escaped then inside = inside + 1 end
  end
end
print(inside)
