# The Lua scripts tpool::redis runs in Redis, each one atomic, and the call
# that runs one by its digest (loading it again after Redis lost its script
# cache, as it does on a restart). Every script gets the queue's key prefix
# ("tpool:<name>:") as its first argument; the keys are listed on the
# reference page (doc/tpool_redis.md).

namespace eval ::tpool::redis {
    variable scriptText
    variable scriptSha
    array set scriptSha {}

    # Puts back the jobs a server holds (its "taken" list) at the head of
    # the queue, those not finished meanwhile; returns how many.
    set requeue {
        local function requeue(p, sid)
            local t = p .. 'taken:' .. sid
            local n = 0
            while true do
                local id = redis.call('RPOP', t)
                if not id then break end
                local k = p .. 'job:' .. id
                local s = redis.call('HGET', k, 'state')
                if s == 'queued' or s == 'running' then
                    redis.call('HSET', k, 'state', 'queued')
                    redis.call('HDEL', k, 'host')
                    redis.call('RPUSH', p .. 'queue', id)
                    n = n + 1
                end
            end
            return n
        end
    }

    array set scriptText [list \
        post {
            local p = ARGV[1]
            local id = redis.call('INCR', p .. 'nextid')
            redis.call('HSET', p .. 'job:' .. id, 'script', ARGV[2], 'state', 'queued',
                'ttl', ARGV[3], 'detached', ARGV[4])
            redis.call('LPUSH', p .. 'queue', id)
            return id
        } \
        start {
            local p, id = ARGV[1], ARGV[2]
            local k = p .. 'job:' .. id
            local s = redis.call('HGET', k, 'state')
            if s ~= 'queued' and s ~= 'running' then
                redis.call('LREM', p .. 'taken:' .. ARGV[3], 1, id)
                return {}
            end
            redis.call('HSET', k, 'state', 'running', 'host', ARGV[4])
            return {redis.call('HGET', k, 'script')}
        } \
        finish {
            local p, id = ARGV[1], ARGV[2]
            local k = p .. 'job:' .. id
            redis.call('LREM', p .. 'taken:' .. ARGV[3], 1, id)
            local s = redis.call('HGET', k, 'state')
            if s ~= 'queued' and s ~= 'running' then return 0 end
            if redis.call('HGET', k, 'detached') == '1' then
                redis.call('DEL', k)
                return 1
            end
            redis.call('HDEL', k, 'script')
            redis.call('HSET', k, 'state', 'done', 'code', ARGV[4], 'result', ARGV[5],
                'errorcode', ARGV[6], 'errorinfo', ARGV[7], 'host', ARGV[8])
            local ttl = tonumber(redis.call('HGET', k, 'ttl'))
            if ttl and ttl > 0 then redis.call('EXPIRE', k, ttl) end
            redis.call('PUBLISH', p .. 'done', id)
            return 1
        } \
        status {
            local p = ARGV[1]
            local out = {}
            for i = 2, #ARGV do
                local s = redis.call('HGET', p .. 'job:' .. ARGV[i], 'state')
                if s == 'done' then out[#out + 1] = 2
                elseif s then out[#out + 1] = 1
                else out[#out + 1] = 0 end
            end
            return out
        } \
        collect {
            local k = ARGV[1] .. 'job:' .. ARGV[2]
            local v = redis.call('HMGET', k, 'state', 'code', 'result', 'errorcode',
                'errorinfo', 'host')
            if v[1] ~= 'done' then return {} end
            redis.call('DEL', k)
            return {v[2], v[3] or '', v[4] or '', v[5] or '', v[6] or ''}
        } \
        cancel {
            local p = ARGV[1]
            local out = {}
            for i = 2, #ARGV do
                if redis.call('LREM', p .. 'queue', 1, ARGV[i]) > 0 then
                    redis.call('DEL', p .. 'job:' .. ARGV[i])
                    out[#out + 1] = ARGV[i]
                end
            end
            return out
        } \
        renew [string cat $requeue {
            local p, sid = ARGV[1], ARGV[2]
            redis.call('SET', p .. 'server:' .. sid, '1', 'PX', ARGV[3])
            redis.call('SADD', p .. 'servers', sid)
            local n = 0
            for _, other in ipairs(redis.call('SMEMBERS', p .. 'servers')) do
                if redis.call('EXISTS', p .. 'server:' .. other) == 0 then
                    n = n + requeue(p, other)
                    redis.call('SREM', p .. 'servers', other)
                end
            end
            return n
        }] \
        leave [string cat $requeue {
            local p, sid = ARGV[1], ARGV[2]
            local n = requeue(p, sid)
            redis.call('DEL', p .. 'server:' .. sid)
            redis.call('SREM', p .. 'servers', sid)
            return n
        }]]
    unset requeue
}

# Runs the script called name on the connection conn with the arguments
# given; its digest is known after the first load, in every interpreter of
# the thread that loaded it.
proc ::tpool::redis::_script {conn name args} {
    variable scriptText
    variable scriptSha
    if {![info exists scriptSha($name)]} {
        set scriptSha($name) [$conn call SCRIPT LOAD $scriptText($name)]
    }
    if {[catch {$conn call EVALSHA $scriptSha($name) 0 {*}$args} result options]} {
        if {[lrange [dict get $options -errorcode] 0 2] ne {REDIS REPLY NOSCRIPT}} {
            return -options $options $result
        }
        set scriptSha($name) [$conn call SCRIPT LOAD $scriptText($name)]
        return [$conn call EVALSHA $scriptSha($name) 0 {*}$args]
    }
    return $result
}
