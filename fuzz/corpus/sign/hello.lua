-- An example install script. The updater runs it only once it carries a
-- valid signature trailer (tools/run-example.sh signs a copy with the
-- development key), then calls the function named by -f.
--
-- It installs a small "payload" below the directory given as the parameter
-- target=DIR, using the vtupd interface: directories and files, a child
-- process, a comparison, a walk over the result, progress records and print
-- (both also go to the out file given with -O).

local target = vtupd.cmd_params.target or (os.getenv('TMPDIR') or '/tmp') .. '/vtupd-example'
local staging = target .. '/staging'
local installed = target .. '/installed'
local steps = 5

local function check(ok, err)
  if not ok then error(err or 'failed', 2) end
  return ok
end

function install()
  print('[SCRIPT INF]Installing the example on ' .. vtupd.platform .. ' ' .. vtupd.arch .. ' into ' .. target)
  vtupd.progress(steps, 0, 'preparing')
  check(vtupd.remove_dir(target))
  check(vtupd.mkdir(staging .. '/doc'))

  vtupd.progress(steps, 1, 'writing files')
  check(vtupd.spit('Hello from the example install script.\n', staging .. '/hello.txt'))
  check(vtupd.spit('Installed at ' .. vtupd.now_timestamp() .. ' as ' .. vtupd.uuid() .. '\n',
                   staging .. '/doc/stamp.txt'))
  check(vtupd.create_symlink(staging .. '/latest', 'hello.txt'))

  -- A child process: no shell is involved unless the script starts one.
  vtupd.progress(steps, 2, 'running a child process')
  local status = vtupd.execute('sh', '-c', 'wc -c < "$1" > "$2"', 'sh', staging .. '/hello.txt', staging .. '/size.txt')
  check(status == 0, 'child process ended with status ' .. tostring(status))
  print('The child counted ' .. vtupd.slurp(staging .. '/size.txt'):gsub('%s+', '') .. ' bytes')

  vtupd.progress(steps, 3, 'installing')
  check(vtupd.copy_dir(staging, installed))
  check(vtupd.are_files_equal(staging .. '/hello.txt', installed .. '/hello.txt'), 'copy differs')
  check(vtupd.is_symlink(installed .. '/latest'), 'link not copied as a link')

  vtupd.progress(steps, 4, 'checking')
  local count = 0
  check(vtupd.walk_dir(installed, function(dir, subdirs, files)
    for _, name in ipairs(files) do
      count = count + 1
      print('installed ' .. dir:sub(#installed + 2) .. (dir == installed and '' or '/') .. name)
    end
    return true
  end))
  check(vtupd.remove_dir(staging))

  vtupd.progress(steps, 5, 'done')
  print('[SCRIPT INF]Example installed: ' .. count .. ' files')
  -- Nothing here needs a restart; a script that does sets this to true and
  -- the updater ends with exit code 1.
  vtupd.need_reboot = false
end

print('Example script loaded; parameters: target=' .. target)
--sign=7FCF403033A4FD336858C900BFA39D6DB743A9CCFC8A9D57CC29EEF7B9B19D919906C2E6A6D28F71A83B02D46D65F32997CC627C12DB8FF00237B5F7E65C6DE0