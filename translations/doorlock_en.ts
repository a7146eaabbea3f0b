<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="zh_CN">
<context>
    <name>DialogParts</name>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>您两次输入的密码不一致，请重新输入！</source>
        <translation>The two passwords do not match. Please enter them again.</translation>
    </message>
</context>
<context>
    <name>TAboutForm</name>
    <message>
        <source>确定(&amp;O)</source>
        <translation>&amp;OK</translation>
    </message>
    <message>
        <source>关于 %1</source>
        <translation>About %1</translation>
    </message>
    <message>
        <source>版本 1.0.0.0</source>
        <translation>Version 1.0.0.0</translation>
    </message>
</context>
<context>
    <name>TChangePasswordForm</name>
    <message>
        <source>更改管理员密码</source>
        <translation>Change Admin Password</translation>
    </message>
    <message>
        <source>新密码：</source>
        <translation>New password:</translation>
    </message>
    <message>
        <source>新密码确认：</source>
        <translation>Confirm:</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>管理员密码更改成功！</source>
        <translation>The admin password has been changed.</translation>
    </message>
</context>
<context>
    <name>TCheckPasswordForm</name>
    <message>
        <source>请输入管理员密码</source>
        <translation>Enter Admin Password</translation>
    </message>
    <message>
        <source>密码：</source>
        <translation>Password:</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>设置管理员密码</source>
        <translation>Set Admin Password</translation>
    </message>
    <message>
        <source>尚未设置管理员密码，
请设置初始密码。</source>
        <translation>No admin password yet.
Please set one now.</translation>
    </message>
    <message>
        <source>新密码：</source>
        <translation>New password:</translation>
    </message>
    <message>
        <source>新密码确认：</source>
        <translation>Confirm password:</translation>
    </message>
    <message>
        <source>管理员密码设置成功！</source>
        <translation>The admin password has been set.</translation>
    </message>
    <message>
        <source>密码错误 ！</source>
        <translation>Wrong password.</translation>
    </message>
</context>
<context>
    <name>TDoorlockTestForm</name>
    <message>
        <source>测试</source>
        <translation>Test</translation>
    </message>
    <message>
        <source>打开串口</source>
        <translation>Open Port</translation>
    </message>
    <message>
        <source>Beep</source>
        <translation>Beep</translation>
    </message>
    <message>
        <source>关闭串口</source>
        <translation>Close Port</translation>
    </message>
    <message>
        <source>楼号:</source>
        <translation>Building:</translation>
    </message>
    <message>
        <source>楼层:</source>
        <translation>Floor:</translation>
    </message>
    <message>
        <source>房号:</source>
        <translation>Room:</translation>
    </message>
    <message>
        <source>起始时间：</source>
        <translation>Valid from:</translation>
    </message>
    <message>
        <source>到</source>
        <translation>to</translation>
    </message>
    <message>
        <source>写卡</source>
        <translation>Write Card</translation>
    </message>
    <message>
        <source>复制</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>卡号</source>
        <translation>Card No.</translation>
    </message>
    <message>
        <source>读卡</source>
        <translation>Read Card</translation>
    </message>
    <message>
        <source>销卡</source>
        <translation>Erase Card</translation>
    </message>
</context>
<context>
    <name>TMainForm</name>
    <message>
        <source>TavoroInnvara门锁接口</source>
        <translation>TavoroInnvara Door Lock Interface</translation>
    </message>
    <message>
        <source>退出(&amp;X)</source>
        <translation>E&amp;xit</translation>
    </message>
    <message>
        <source>选项(&amp;O)...</source>
        <translation>&amp;Options...</translation>
    </message>
    <message>
        <source>更改管理员密码(&amp;C)</source>
        <translation>&amp;Change Admin Password</translation>
    </message>
    <message>
        <source>关于(&amp;A)...</source>
        <translation>&amp;About...</translation>
    </message>
    <message>
        <source>测试(&amp;T)</source>
        <translation>&amp;Test</translation>
    </message>
    <message>
        <source>发卡记录(&amp;R)</source>
        <translation>Card &amp;Records</translation>
    </message>
    <message>
        <source>文件(&amp;F)</source>
        <translation>&amp;File</translation>
    </message>
    <message>
        <source>工具(&amp;T)</source>
        <translation>&amp;Tools</translation>
    </message>
    <message>
        <source>帮助(&amp;H)</source>
        <translation>&amp;Help</translation>
    </message>
    <message>
        <source>门锁接口监听服务器已经启动...</source>
        <translation>Door lock interface server started...</translation>
    </message>
    <message>
        <source>接口监听服务器已经停止。</source>
        <translation>Interface server stopped.</translation>
    </message>
    <message>
        <source>发卡记录数据库没有打开</source>
        <translation>The card records database is not open</translation>
    </message>
    <message>
        <source>端口</source>
        <translation>port</translation>
    </message>
    <message>
        <source>未监听</source>
        <translation>not listening</translation>
    </message>
    <message>
        <source>连接中</source>
        <translation>connecting</translation>
    </message>
    <message>
        <source>已连接</source>
        <translation>connected</translation>
    </message>
    <message>
        <source>已断开</source>
        <translation>disconnected</translation>
    </message>
    <message>
        <source>发卡器</source>
        <translation>encoder</translation>
    </message>
    <message>
        <source>空闲</source>
        <translation>idle</translation>
    </message>
    <message>
        <source>忙</source>
        <translation>busy</translation>
    </message>
    <message>
        <source>无法连接</source>
        <translation>unreachable</translation>
    </message>
    <message>
        <source>上次成功</source>
        <translation>last ok</translation>
    </message>
    <message>
        <source>上次失败</source>
        <translation>last failed</translation>
    </message>
    <message>
        <source>暂存</source>
        <translation>spooled</translation>
    </message>
</context>
<context>
    <name>TOptionForm</name>
    <message>
        <source>VardaneVardaneQ200门锁接口配置</source>
        <translation>VardaneVardaneQ200 Door Lock Settings</translation>
    </message>
    <message>
        <source>端    口:</source>
        <translation>Port:</translation>
    </message>
    <message>
        <source>数据库路径:</source>
        <translation>Database path:</translation>
    </message>
    <message>
        <source>参考格式: C:\Proram Files\LX80门锁管理系统V7.04\aa.mdb</source>
        <translation>Example: C:\Program Files\LX80 Lock System V7.04\aa.mdb</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>请重新启动程序,以启用设置的参数！</source>
        <translation>Please restart the program to use the new settings.</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
</context>
<context>
    <name>TRecordsForm</name>
    <message>
        <source>操作时间</source>
        <translation>Issued at</translation>
    </message>
    <message>
        <source>房号</source>
        <translation>Room</translation>
    </message>
    <message>
        <source>客人姓名</source>
        <translation>Guest</translation>
    </message>
    <message>
        <source>入住时间</source>
        <translation>Check-in</translation>
    </message>
    <message>
        <source>离店时间</source>
        <translation>Check-out</translation>
    </message>
    <message>
        <source>卡起始时间</source>
        <translation>Card valid from</translation>
    </message>
    <message>
        <source>复制卡</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>卡号</source>
        <translation>Card No.</translation>
    </message>
    <message>
        <source>登记号</source>
        <translation>Registration No.</translation>
    </message>
    <message>
        <source>卡类型</source>
        <translation>Card type</translation>
    </message>
    <message>
        <source>是</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>否</source>
        <translation>No</translation>
    </message>
    <message>
        <source>发卡记录</source>
        <translation>Card Records</translation>
    </message>
    <message>
        <source>起始日期</source>
        <translation>From</translation>
    </message>
    <message>
        <source>截止日期</source>
        <translation>To</translation>
    </message>
    <message>
        <source>查询</source>
        <translation>Search</translation>
    </message>
    <message>
        <source>导出CSV…</source>
        <translation>Export CSV…</translation>
    </message>
    <message>
        <source>取消导出</source>
        <translation>Cancel Export</translation>
    </message>
    <message>
        <source>导出CSV</source>
        <translation>Export CSV</translation>
    </message>
    <message>
        <source>共 %1 条记录</source>
        <translation>%1 records</translation>
    </message>
    <message>
        <source>已导出 %1 / %2 条记录，每秒 %3 条</source>
        <translation>%1 of %2 records exported, %3 per second</translation>
    </message>
    <message>
        <source>已导出 %1 条记录，每秒 %2 条</source>
        <translation>%1 records exported, %2 per second</translation>
    </message>
    <message>
        <source>起始日期“%1”不是存在的日期(YYYY-MM-DD)</source>
        <translation>From date &quot;%1&quot; is not a valid date (YYYY-MM-DD)</translation>
    </message>
    <message>
        <source>截止日期“%1”不是存在的日期(YYYY-MM-DD)</source>
        <translation>To date &quot;%1&quot; is not a valid date (YYYY-MM-DD)</translation>
    </message>
</context>
</TS>
