-- The install script of the sample component "hello" (tools/vtupd-make-zone
-- signs it and stores it in the zone). The example host runs it after a sync
-- that changed the component, with vtupd.path set to the target directory.
--
-- The component's file tables list file-information handles from key 0:
-- new_files and changed_files are installed (the engine places each file's
-- plain content, inst_file moves it into the target unless the target copy
-- is already current), removed_files are removed from the target.

local target = assert(vtupd.path, 'no target directory: run by a host that registers the component')

-- The path below the target, as the messages name it.
local function below_target(path)
  local prefix = target:gsub('/+$', '') .. '/'
  if path:sub(1, #prefix) == prefix then return path:sub(#prefix + 1) end
  return path
end

local function each(list, action)
  for i = 0, #list do
    if list[i] then action(list[i]) end
  end
end

local function install(f)
  local name = vtupd.get_name_from_finfo(f)
  local placed = assert(vtupd.acquire_file(f))
  local destination = assert(vtupd.build_path(f, target))
  local done, err = vtupd.inst_file(destination, placed, f)
  -- Moved into place, or dropped by inst_file when the target was current;
  -- releasing a placed file that is gone is no error.
  vtupd.release_file(placed)
  if done == nil and err then error('cannot install ' .. name .. ': ' .. err) end
  print((done and 'installed ' or 'current   ') .. below_target(destination))
end

local function remove(f)
  local name = vtupd.get_name_from_finfo(f)
  local destination = assert(vtupd.build_path(f, target))
  local done, err = vtupd.inst_file(destination)
  if done == nil and err then error('cannot remove ' .. name .. ': ' .. err) end
  print('removed   ' .. below_target(destination))
end

print('[SCRIPT INF]' .. vtupd.component .. ': revision ' .. vtupd.cur_rev .. ' -> ' .. vtupd.target_rev ..
      ' into ' .. target)
each(vtupd.new_files, install)
each(vtupd.changed_files, install)
each(vtupd.removed_files, remove)
